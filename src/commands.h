// The command surface: the one place that names all 28 commands.
#pragma once

#include "framework/app.h"
#include "framework/invoke.h"

namespace qm {

// Matches `call` against the 28 commands, byte for byte. Synchronous
// commands read their arguments and run to their end here, on the calling
// (main) thread, before this returns; asynchronous ones are moved into a
// detached runtime task that reads the arguments there. Answers false for
// every other name, leaving the call untouched for the bridge to reject.
bool dispatch_command(const AppHandle& app, Invoke& call);

}  // namespace qm
