/*
 * Runs detached tasks on a fixed pool of threads that share one io_context. spawn posts a task,
 * and spawn_after arms a timer. spawn_thread starts a counted, detached thread outside the pool,
 * and spawn_blocking waits on one before posting its continuation. Every task goes through
 * run_task, so a thrown exception is printed rather than ending a worker.
 */
#include "framework/async_runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "common/os_error.h"

namespace qm {
namespace {

// Runs one task; see the class comment for a task that throws.
void run_task(const std::function<void()>& task) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "a task ended with an error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "a task ended with an error\n");
  }
}

}  // namespace

struct AsyncRuntime::Impl {
  asio::io_context io;
  // Without the guard, io.run() would return once the queue emptied and every worker would exit.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  std::atomic<unsigned> own_threads{0};  // threads of spawn_thread alive
};

AsyncRuntime::AsyncRuntime(unsigned workers) : impl_(std::make_unique<Impl>()) {
  for (unsigned i = 0; i < workers; ++i) {
    impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
  }
}

AsyncRuntime::~AsyncRuntime() {
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

void AsyncRuntime::spawn(std::function<void()> task) {
  asio::post(impl_->io, [task = std::move(task)] { run_task(task); });
}

void AsyncRuntime::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
  // The shared_ptr captured in the handler keeps the timer alive until it fires. A non-zero error
  // code skips the task.
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  timer->async_wait([timer, task = std::move(task)](const std::error_code& ec) {
    if (!ec) run_task(task);
  });
}

Status AsyncRuntime::spawn_thread(std::function<void()> task) {
  // fetch_add reserves a slot before the check, so concurrent callers cannot both pass the limit.
  // A refused caller gives its slot back and gets EAGAIN.
  if (impl_->own_threads.fetch_add(1) >= kMaxOutsideWaitThreads) {
    impl_->own_threads.fetch_sub(1);
    return os_error(EAGAIN);
  }
  try {
    std::thread([count = &impl_->own_threads, task = std::move(task)] {
      run_task(task);
      count->fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    // A thread that cannot start throws system_error; its reserved slot is returned and its error
    // code is reported.
    impl_->own_threads.fetch_sub(1);
    return os_error(e.code().value());
  }
  return Status::Ok();
}

Status AsyncRuntime::spawn_blocking(std::function<void()> wait, std::function<void()> then) {
  return spawn_thread([this, wait = std::move(wait), then = std::move(then)]() mutable {
    wait();
    spawn(std::move(then));
  });
}

}  // namespace qm
