// The loop that serves a FUSE session's requests on a pool of threads.
//
// Unlike libfuse's own multithreaded loop, which keeps a second thread
// waiting for the next request while one works (so every request wakes a
// sleeping thread), the thread that served a request reads the next one
// itself; another thread takes over reading only when a request has kept its
// thread longer than kHandOffAfter (it waits on the network, say). Requests
// served from memory thus follow each other on one thread, and slow ones
// still run side by side, up to kMaxThreads at once.
#pragma once

#include <chrono>

struct fuse_session;

namespace tessivault {

// How long a request may keep the reading thread before the next request
// goes to another one.
inline constexpr std::chrono::microseconds kHandOffAfter{500};

// The most threads serving requests at once.
inline constexpr int kMaxThreads = 16;

// Serves the requests of `se` until the file system is unmounted or the
// session is told to end (fuse_session_exit, e.g. by libfuse's signal
// handlers, noticed within a tenth of a second). Answers 0 then, or the
// negated error number of a failed read of the device.
int run_request_loop(struct fuse_session* se);

}  // namespace tessivault
