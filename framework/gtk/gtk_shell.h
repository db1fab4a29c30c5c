// The GTK 3 + WebKitGTK shell of the framework.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/app_config.h"
#include "framework/invoke.h"
#include "framework/shell.h"

namespace qm {

// Initialises GTK, creates window `config.window` with its web view, the
// in-process scheme of the built-in pages and the page side of the bridge,
// and shows the first page. Page calls go to `on_call(call, trusted,
// message)` on the main thread: `call` as the message's envelope gives it,
// without its arguments; `trusted` tells whether the call carries the
// top-level page's proof; `message` is the message's text, valid during the
// call, from which the arguments are read once the call is allowed. Returns
// nullptr with `*error` set when GTK cannot start (no display).
using PageCallSink = std::function<void(Invoke call, bool trusted, std::string_view message)>;
std::shared_ptr<Shell> make_gtk_shell(const AppConfig& config, PageCallSink on_call, std::string* error);

}  // namespace qm
