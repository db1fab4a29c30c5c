#include "common/task_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace qm {

struct TaskPool::State {
  explicit State(size_t max) : max_threads(max == 0 ? 1 : max) {}

  const size_t max_threads;
  std::mutex mu;  // guards everything below; never held while a task runs
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;  // joined by the destructor
  size_t started = 0;                // threads ever started; they run until the end
  size_t idle = 0;  // threads waiting for a task
  bool stopping = false;

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      cv.wait(lock, [this] { return !queue.empty() || stopping; });
      --idle;
      if (queue.empty()) return;  // stopping, and nothing left to run
      std::function<void()> task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task captured goes before the lock is taken
      lock.lock();
    }
  }
};

TaskPool::TaskPool(size_t max_threads) : state_(std::make_shared<State>(max_threads)) {}

TaskPool::~TaskPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  // Threads are only added by post(), which a running task may still call:
  // join until no thread is left.
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->threads.empty()) break;
      threads.swap(state_->threads);
    }
    for (auto& t : threads) t.join();
    threads.clear();
  }
}

void TaskPool::post(std::function<void()> task) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.queue.push_back(std::move(task));
  // A thread is added only when every thread is busy; the idle count never
  // counts a thread that another queued task has already woken.
  if (s.idle >= s.queue.size() || s.started >= s.max_threads) {
    lock.unlock();
    s.cv.notify_one();
    return;
  }
  try {
    s.threads.emplace_back([state = state_] { state->work(); });
    ++s.started;
    return;
  } catch (const std::system_error&) {
    // No thread could be started. Threads already running get to the task in
    // turn; without any, it runs here.
  }
  if (s.started > 0) {
    lock.unlock();
    s.cv.notify_one();
    return;
  }
  std::function<void()> own = std::move(s.queue.back());
  s.queue.pop_back();
  lock.unlock();
  own();
}

size_t TaskPool::max_threads() const { return state_->max_threads; }

}  // namespace qm
