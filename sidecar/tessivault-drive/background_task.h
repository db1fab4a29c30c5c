// The drive's background work: transfers (prefetch, upload, the syncer's
// downloads and uploads, the streams of reads) on pools of threads, and the
// long-lived services (the syncer's loop, the management server) on threads
// of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace tessivault {

// Runs `task` at once on the process-wide pool, which has no bound on its
// threads (idle ones are reused): for work a read may be waiting for, which
// must never queue behind other transfers. What may run there: a transfer
// that ends by itself or by its time limit. A task never waits for another
// background task, and a loop that runs for the life of the program uses
// run_on_own_thread instead. When no thread can be started and the pool has
// none, the task runs on the caller's thread, so the work is never silently
// dropped.
void run_in_background(std::function<void()> task);

// Runs the upload `task` (the file system's and the syncer's) on the
// uploads' own pool: at most upload_limit() at once, the rest in the order
// started. Downloads never hold its threads. A queued task should hold no
// descriptor: only running transfers hold them.
void run_upload(std::function<void()> task);

// Runs the whole-asset download `task` (prefetch, the syncer's downloads) on
// the downloads' own pool: at most download_limit() at once, the rest in the
// order started.
void run_download(std::function<void()> task);

// The bounds of the two pools: shares of the descriptors the process may
// hold, as each running transfer holds a connection (and a download its
// file). Far above what one user's drive has in flight where the limit is
// high; where it is 1,024, 64 uploads and 128 downloads.
int64_t upload_limit();
int64_t download_limit();

// Runs `task` on a new detached thread of its own: the drive's one way to
// start work beside the caller that is no transfer (the syncer's loop, the
// servers, a delayed end). `what` names the work for the message below.
// When no thread can be started, the program cannot do what it was asked
// to: it writes "tessivault-drive: cannot start <what>: <reason>" to
// standard error and ends with status 1; the task never runs elsewhere.
void run_on_own_thread(std::string_view what, std::function<void()> task);

}  // namespace tessivault
