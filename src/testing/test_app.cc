/*
 * Builds the real application around a headless shell and drives it the way a page would. Each
 * call is handed to the main thread with a fresh promise as its reply channel, and the caller
 * waits on the matching future up to a timeout. Events from the shell go into a shared recorder
 * whose mutex and condition variable let waiters wake when a new event lands.
 */
#include "src/testing/test_app.h"

#include <future>
#include <memory>

#include "framework/testing/headless_shell.h"
#include "framework/testing/page_call.h"
#include "src/app.h"
#include "src/quillmere_config.h"

namespace qm {

TestApp::TestApp() {
  AppBuilder builder;
  configure_app(builder);
  // The sink holds its own reference to the recorder, so events that arrive after this object is
  // gone still have somewhere to go.
  auto shell = make_headless_shell([recorder = recorder_](const std::string& name, const Json& payload) {
    std::lock_guard<std::mutex> lock(recorder->mu);
    recorder->events.push_back({name, payload});
    recorder->cv.notify_all();
  });
  auto app = builder.build_with_shell(make_app_config(), shell);
  app_.emplace(app->handle());
}

std::optional<TestReply> TestApp::dispatch(Invoke call, bool trusted, std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<TestReply>>();
  auto future = promise->get_future();
  // The lambda owns the promise, so a reply that comes after the timeout still sets a live
  // promise.
  call.reply = std::make_shared<ReplyChannel>(
      [promise](bool ok, Json value) { promise->set_value(TestReply{ok, std::move(value)}); });
  call.window_label = "main";
  // Page calls arrive on the main thread, as from the real bridge.
  const AppHandle app = *app_;
  app.run_on_main_thread([app, call, trusted]() mutable { dispatch_page_call(app, std::move(call), trusted); });
  // On timeout nothing is returned, but the call may still run and answer later.
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::optional<TestReply> TestApp::call(const std::string& command, Json args, std::chrono::milliseconds timeout) {
  // Calls from the application origin's root page as a trusted caller.
  return call_from(app_->config().web_origin + "/", true, command, std::move(args), timeout);
}

std::optional<TestReply> TestApp::call_raw(const std::string& command, std::vector<uint8_t> bytes,
                                           std::chrono::milliseconds timeout) {
  Invoke call;
  call.command = command;
  call.body = RawPayload(std::move(bytes));
  call.page_url = app_->config().web_origin + "/";
  return dispatch(std::move(call), true, timeout);
}

std::optional<TestReply> TestApp::call_from(const std::string& page_url, bool trusted, const std::string& command,
                                            Json args, std::chrono::milliseconds timeout) {
  Invoke call;
  call.command = command;
  call.body = std::move(args);
  call.page_url = page_url;
  return dispatch(std::move(call), trusted, timeout);
}

std::vector<TestEvent> TestApp::events() const {
  std::lock_guard<std::mutex> lock(recorder_->mu);
  // Returns a copy, so the caller reads the events without holding the lock.
  return recorder_->events;
}

bool TestApp::wait_for_events(const std::function<bool(const std::vector<TestEvent>&)>& pred,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(recorder_->mu);
  // The predicate is checked under the lock before the first wait and on every wake. At timeout,
  // its last result is returned.
  return recorder_->cv.wait_for(lock, timeout, [&] { return pred(recorder_->events); });
}

}  // namespace qm
