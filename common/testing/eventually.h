// Testing: waiting for a condition with a deadline, never sleep-and-hope.
#pragma once

#include <chrono>
#include <thread>

namespace qm::testing {

// Polls `pred` until it holds; false when it still does not once `deadline`
// (generous by default) has passed.
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace qm::testing
