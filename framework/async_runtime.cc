#include "framework/async_runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <thread>
#include <vector>

namespace qm {

struct AsyncRuntime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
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

void AsyncRuntime::spawn(std::function<void()> task) { asio::post(impl_->io, std::move(task)); }

void AsyncRuntime::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  timer->async_wait([timer, task = std::move(task)](const std::error_code& ec) {
    if (!ec) task();
  });
}

}  // namespace qm
