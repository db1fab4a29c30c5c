// The asynchronous runtime: the one way the desktop program runs work in the
// background. A bounded pool of worker threads runs tasks; timers and waits
// on the outside hold no worker while they wait.
//
// What may block a worker: work whose caller awaits its end, such as a
// command body that runs git, lists a folder or shows the folder picker (each
// holds its worker until it answers). What may not: a wait with no end in
// sight that nobody answers from, such as reading a child's output stream,
// a download or the update feed; such a wait runs on a thread of its own
// (spawn_thread, spawn_blocking), at most kMaxOutsideWaitThreads at once, so
// a few long reads never starve the commands.
//
// A task that fails unrecoverably (throws) ends alone: the exception is
// written to standard error and dropped, and the worker and the rest of the
// program go on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/result.h"

namespace qm {

class AsyncRuntime {
 public:
  // The most threads of spawn_thread and spawn_blocking alive at once, each
  // waiting on something outside the process (a terminal's output or input,
  // a model pull, a download, the update feed): room for many such waits side
  // by side, while a runaway of starts fails with EAGAIN before it takes all
  // of the process's threads.
  static constexpr unsigned kMaxOutsideWaitThreads = 256;

  // Starts `workers` worker threads.
  explicit AsyncRuntime(unsigned workers);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Runs `task` on a worker, detached: nothing waits for it or cancels it.
  void spawn(std::function<void()> task);

  // Runs `task` on a worker once `delay` has passed. No worker is held while
  // the timer runs.
  void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);

  // Runs `task` on a plain thread of its own, outside the workers, detached:
  // for a wait on something outside the process that no answer awaits (a
  // child's output, a download). A task that throws ends as a worker's task
  // does. Fails with the OS error's display text (kind: its errno; EAGAIN
  // once kMaxOutsideWaitThreads run), running nothing, when no thread can be started.
  Status spawn_thread(std::function<void()> task);

  // Runs `wait` (which must not throw) as spawn_thread does, then `then` on a
  // worker: for a wait on something outside the process (a network answer)
  // whose result a task goes on with. Fails as spawn_thread, running neither.
  // The runtime must outlive the wait.
  Status spawn_blocking(std::function<void()> wait, std::function<void()> then);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm
