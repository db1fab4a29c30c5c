// The GTK 3 + WebKitGTK shell of the framework.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "framework/app_config.h"
#include "framework/invoke.h"
#include "framework/shell.h"

namespace qm {

// Initialises GTK, creates window `config.window` with its web view, the
// in-process scheme of the built-in pages and the page side of the bridge,
// and shows the first page. Page calls go to `on_call(call, trusted)` on the
// main thread, `trusted` telling whether the call carries the top-level
// page's proof. Returns nullptr with `*error` set when GTK cannot start
// (no display).
std::shared_ptr<Shell> make_gtk_shell(const AppConfig& config, std::function<void(Invoke, bool)> on_call,
                                      std::string* error);

}  // namespace qm
