/*
 * A one-shot signal whose state sits behind a shared pointer, so every copy and the delayed task
 * see the same flag. give and the delayed task set the flag under the mutex and notify after
 * releasing it. wait, wait_for and given all read the flag under that same mutex.
 */
#include "sidecar/tessivault-drive/web/done_signal.h"

#include <thread>

#include "sidecar/tessivault-drive/background_task.h"

namespace tessivault {

DoneSignal::DoneSignal() : state_(std::make_shared<State>()) {}

void DoneSignal::give() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->given = true;
  }
  state_->cv.notify_all();
}

void DoneSignal::give_after(std::chrono::milliseconds delay) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // The check and the set happen under one lock, so concurrent callers start at most one delayed
    // task.
    if (state_->delayed_started) return;
    state_->delayed_started = true;
  }
  // The task captures its own copy of the shared pointer, so the state lives until the task is
  // done.
  run_on_own_thread("the setup wizard's delayed end", [state = state_, delay] {
    std::this_thread::sleep_for(delay);
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->given = true;
    }
    state->cv.notify_all();
  });
}

void DoneSignal::wait() const {
  std::unique_lock<std::mutex> lock(state_->mu);
  // The predicate covers spurious wakeups and a give that happened before the wait began.
  state_->cv.wait(lock, [this] { return state_->given; });
}

bool DoneSignal::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [this] { return state_->given; });
}

bool DoneSignal::given() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->given;
}

}  // namespace tessivault
