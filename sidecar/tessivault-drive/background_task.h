// The drive's background work: transfers (prefetch, upload, the syncer's
// downloads and uploads) on one bounded pool, and the long-lived services
// (the syncer's loop, the management server) on threads of their own.
#pragma once

#include <cstddef>
#include <functional>

namespace tessivault {

// How many background transfers run at once; more wait their turn in the
// order they were started. Far above what one user's drive has in flight,
// so in practice every transfer starts at once.
inline constexpr size_t kBackgroundThreads = 64;

// Runs `task` on the process-wide pool of kBackgroundThreads threads, which
// lives until the process ends (nothing waits for its tasks at exit).
// What may run there: a transfer that ends by itself or by its time limit
// (the service client's 30-second request limit, the download client's stall
// limit). A task never waits for another background task, and a loop that
// runs for the life of the program uses run_on_own_thread instead. When no
// thread can be started and the pool has none, the task runs on the caller's
// thread, so the work is never silently dropped.
void run_in_background(std::function<void()> task);

// Runs `task` on a new detached thread of its own, for work that lasts as
// long as the program. When no thread can be started, runs it on the
// caller's thread instead.
void run_on_own_thread(std::function<void()> task);

}  // namespace tessivault
