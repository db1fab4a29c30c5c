// The loop that serves a FUSE session's requests on a pool of threads.
//
// The thread that served a request reads the next one itself; another thread
// takes over reading only when a request has kept its thread longer than
// kHandOffAfter (it waits on the network, say). Requests served from memory
// thus follow each other on one thread without waking another, and slow ones
// still run side by side, up to kMaxFuseRequestThreads at once. While that many are
// served, one more thread goes on reading, so that the kernel's interrupts and
// the end of the session are read even then: the requests it reads meanwhile
// wait for a serving thread (at most kMaxWaiting of them; beyond that it stops
// reading until one is taken).
//
// Each request is served under a qm::CancelSource (common/cancel.h), given up
// when the kernel interrupts the request (its caller got a signal) and when
// the loop ends, so that the waits inside the file system end at once.
//
// The loop takes SIGINT, SIGTERM and SIGHUP itself: it holds them on the
// calling thread while it runs (the threads it starts inherit that) and ends
// when one arrives. For them to reach it, every other thread of the process
// must hold them too (see hold_ending_signals in fuse_host.h).
//
// Nothing here ticks: the calling thread sleeps until a signal, the end, or
// the moment the request the reader serves has kept it kHandOffAfter. While
// the reader keeps taking requests it wakes once per kHandOffAfter at most;
// kHandOffAfter after the last one, or at a hand-off, it sleeps until the
// reader takes the next.
#pragma once

#include <signal.h>

#include <chrono>

struct fuse_session;

namespace tessivault {

// SIGINT, SIGTERM and SIGHUP: the signals that end the loop (and the drive).
sigset_t ending_signals();

// How long a request may keep the reading thread before the next request
// goes to another one.
inline constexpr std::chrono::microseconds kHandOffAfter{500};

// The most FUSE requests of one mount served at once, each on a thread of
// the request loop: enough for reads that wait on the network to run side by
// side, few enough that one mount never takes the process's threads.
inline constexpr int kMaxFuseRequestThreads = 16;

// The most requests read while kMaxFuseRequestThreads are served, waiting for a thread.
inline constexpr int kMaxWaiting = 64;

// How long the end of the loop waits for the requests still served (given
// up, they end at once or at their next network progress report) before it
// leaves them behind.
inline constexpr std::chrono::seconds kEndGrace{1};

// How the loop ended.
struct RequestLoopEnd {
  // 0 after an unmount or an ending signal; the negated error number when the
  // device could not be read or no thread could be started to read it.
  int error = 0;
  // Requests were still being served at the end, past kEndGrace: their
  // threads still use the session, which must then be neither destroyed nor
  // answered through (the process is about to end).
  bool threads_left = false;
};

// Serves the requests of `se` until the file system is unmounted or SIGINT,
// SIGTERM or SIGHUP arrives.
RequestLoopEnd run_request_loop(struct fuse_session* se);

}  // namespace tessivault
