// A bounded pool of threads for background tasks that end on their own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace qm {

// Runs posted tasks on at most `max_threads` threads (kNoBound: as many as
// tasks run at once), in the order posted. Threads start on demand, one for
// each task that finds every thread busy, until the bound is reached; from
// then on tasks wait for a free thread. Idle threads are kept for later tasks.
//
// What may run here: a task may block on I/O that ends by itself or by a time
// limit (a network transfer with its stall limit, a file copy). It must never
// wait for another task of the same pool, which may be queued behind it, nor
// run for the life of the program (such a loop gets a thread of its own).
// A task must not throw.
//
// Thread-safe: post() may be called from any thread, tasks included.
class TaskPool {
 public:
  static constexpr size_t kNoBound = static_cast<size_t>(-1);

  explicit TaskPool(size_t max_threads);
  // Runs every task posted so far (and those they post meanwhile) to its end,
  // then joins the threads. Must not be called from a task of this pool.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task`. When the pool has no thread and none can be started, runs
  // it on the caller's thread instead, so no task is ever dropped.
  void post(std::function<void()> task);

  size_t max_threads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qm
