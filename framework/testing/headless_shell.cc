#include "framework/testing/headless_shell.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qm {
namespace {

// The main thread of a headless application: one thread running posted
// functions in order.
class HeadlessShell : public Shell {
 public:
  explicit HeadlessShell(std::function<void(const std::string&, const Json&)> sink)
      : sink_(std::move(sink)), thread_([this] { loop(); }) {
    thread_.detach();
  }
  void post_to_main(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_one();
  }
  void deliver_event(const std::string& name, Json payload, std::function<void()> done) override {
    if (sink_) sink_(name, payload);
    done();
  }
  Window* window(const std::string&) override { return nullptr; }
  void run_loop() override {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }
  std::function<void(const std::string&, const Json&)> sink_;
  std::mutex mu_;  // guards queue_
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Shell> make_headless_shell(
    std::function<void(const std::string& name, const Json& payload)> sink) {
  // Never destroyed: its detached thread uses it for the life of the process.
  auto* shell = new HeadlessShell(std::move(sink));
  return std::shared_ptr<Shell>(shell, [](Shell*) {});
}

}  // namespace qm
