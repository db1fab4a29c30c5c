// Giving up work that nobody waits for any more: a thread doing work for
// someone (a file-system request for a reader that was interrupted, or for a
// program that ends) runs it under a CancelSource, and the long waits inside
// that work ask cancelled() so that they end at once instead of at their
// time limit.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace qm {

// One piece of work that may be given up. Thread-safe.
//
// Lock: mu_ guards the wakes; it is taken before any lock a wake takes, so a
// wake may take its wait's lock, and a wait never holds that lock while it
// registers or drops its wake.
class CancelSource {
 public:
  CancelSource() = default;
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;

  // Gives the work up: cancelled() is true from now on, and every wait
  // registered with a CancelWake is woken.
  void cancel();
  // Starts a new piece of work with the same source. Only while no wait of
  // the previous one is registered.
  void reset() { cancelled_.store(false, std::memory_order_release); }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  friend class CancelWake;
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::vector<const std::function<void()>*> wakes_;  // guarded by mu_
};

// While alive, makes `source` the calling thread's current work (nullptr:
// none), and restores the previous one afterwards.
class CancelScope {
 public:
  explicit CancelScope(CancelSource* source);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelSource* previous_;
};

// True when the calling thread's current work was given up; false when it
// runs no CancelScope.
bool cancelled();

// While alive, `wake` runs (on the cancelling thread) when the calling
// thread's current work is given up, so that a wait for something else ends
// at once. Typically `wake` takes the wait's lock and notifies its condition;
// so create this before taking that lock, and ask cancelled() in the wait's
// condition. Does nothing outside a CancelScope.
class CancelWake {
 public:
  explicit CancelWake(std::function<void()> wake);
  ~CancelWake();
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;

 private:
  CancelSource* source_;
  std::function<void()> wake_;
};

}  // namespace qm
