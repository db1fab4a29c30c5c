// Testing: makes the start of new threads fail on demand, for the code that
// must survive it (thread creation fails with EAGAIN when the system runs out
// of threads). Include in exactly one source file of a test program: it
// defines pthread_create for the whole program, in front of the C library's,
// and std::thread starts its threads through it.
#pragma once

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

namespace qm::testing {

struct ThreadStartGate {
  std::atomic<bool> fail{false};
  std::atomic<int> refused{0};  // starts refused so far
  std::mutex mu;                // guards held
  std::condition_variable cv;
  bool held = false;  // a refusal waits while set
};

inline ThreadStartGate g_thread_starts;

// While alive, every new thread fails to start. When `held`, each refusal
// first waits until release() (so a test can look at the moment just before
// the caller learns of the failure).
class ThreadStartsFail {
 public:
  explicit ThreadStartsFail(bool held = false) {
    {
      std::lock_guard<std::mutex> lock(g_thread_starts.mu);
      g_thread_starts.held = held;
    }
    g_thread_starts.fail = true;
  }
  ~ThreadStartsFail() {
    release();
    g_thread_starts.fail = false;
  }
  ThreadStartsFail(const ThreadStartsFail&) = delete;
  ThreadStartsFail& operator=(const ThreadStartsFail&) = delete;

  void release() {
    std::lock_guard<std::mutex> lock(g_thread_starts.mu);
    g_thread_starts.held = false;
    g_thread_starts.cv.notify_all();
  }
};

}  // namespace qm::testing

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  auto& gate = qm::testing::g_thread_starts;
  if (gate.fail) {
    ++gate.refused;
    std::unique_lock<std::mutex> lock(gate.mu);
    gate.cv.wait(lock, [&] { return !gate.held; });
    return EAGAIN;
  }
  return real(thread, attr, start, arg);
}
