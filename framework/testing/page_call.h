// Testing: a page call handed to an application as the bridge hands a
// page's message, but with its arguments already built, so tests can send
// any argument value (raw bytes, deep nesting) without writing a message.
#pragma once

#include "framework/app.h"
#include "framework/invoke.h"

namespace qm {

// The access rule (refused_by_access_rule), then dispatch_allowed, for
// `call` with its arguments in place. Call on the main thread.
void dispatch_page_call(const AppHandle& app, Invoke call, bool trusted);

}  // namespace qm
