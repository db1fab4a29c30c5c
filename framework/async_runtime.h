// The asynchronous runtime: a pool of worker threads for tasks, and timers
// that hold no worker while they wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm
