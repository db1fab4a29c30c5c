// Testing: a shell without a window, so tests build an application
// (AppBuilder::build_with_shell) and hand it page calls themselves
// (dispatch_page_call).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/json.h"
#include "framework/shell.h"

namespace qm {

// A headless shell whose main thread is a thread of its own and whose events
// go to `sink` (called on that thread, in emit order). The shell and its
// thread live until the process ends, so `sink` must own (or share)
// everything it touches: never capture an object that is destroyed earlier.
std::shared_ptr<Shell> make_headless_shell(
    std::function<void(const std::string& name, const Json& payload)> sink);

}  // namespace qm
