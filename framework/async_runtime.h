// The asynchronous runtime: a pool of worker threads for tasks, and timers
// and outside waits that hold no worker while they wait.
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

  // Runs `wait` (which must not throw) on a plain thread of its own, outside
  // the workers, then `then` on a worker: for a wait on something outside
  // the process (a network answer) that must hold no worker. Fails with the
  // OS error's display text, running neither, when no thread can be started.
  // The runtime must outlive the wait.
  Status spawn_blocking(std::function<void()> wait, std::function<void()> then);

  // The number of worker threads.
  unsigned workers() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm
