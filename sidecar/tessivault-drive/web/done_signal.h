// A one-time signal that one side gives and another waits for; copies share
// the same signal. Used by the setup wizard to tell its main flow that the
// configuration was saved.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tessivault {
namespace testing {
class DoneSignalProbe;
}  // namespace testing

class DoneSignal {
 public:
  DoneSignal();

  // Gives the signal now; giving it again does nothing.
  void give();

  // The first call starts a background task that gives the signal `delay`
  // from now; later calls do nothing (the signal is given once). The task
  // holds the shared state, so it may outlive every copy of the signal.
  void give_after(std::chrono::milliseconds delay);

  // Blocks until the signal is given.
  void wait() const;

  // Waits at most `timeout`; true when the signal was given.
  bool wait_for(std::chrono::milliseconds timeout) const;

  bool given() const;

 private:
  friend class testing::DoneSignalProbe;  // reads delayed_started
  struct State {
    std::mutex mu;  // guards the fields below
    std::condition_variable cv;
    bool given = false;
    bool delayed_started = false;  // give_after ran once
  };
  std::shared_ptr<State> state_;
};

}  // namespace tessivault
