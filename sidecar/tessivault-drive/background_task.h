// Detached background tasks (prefetch, upload): started and never joined.
#pragma once

#include <functional>

namespace tessivault {

// Runs `task` on a new detached thread. When no thread can be started, runs
// it on the caller's thread instead, so the work is never silently dropped.
void run_in_background(std::function<void()> task);

}  // namespace tessivault
