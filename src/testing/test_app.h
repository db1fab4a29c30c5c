// Testing: the desktop program's application without a window. Commands go
// through the real command surface (access rule, dispatch table, argument
// readers); events are recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "common/json.h"

namespace qm {

struct TestReply {
  bool ok = false;
  Json value;
};

struct TestEvent {
  std::string name;
  Json payload;
};

class TestApp {
 public:
  // Builds the application as the program does (plugins, states, command
  // handler) around a headless shell.
  TestApp();

  const AppHandle& app() const { return *app_; }

  // Invokes `command` with `args` as the application page would and waits
  // for its reply (up to `timeout`; nothing when none came).
  std::optional<TestReply> call(const std::string& command, Json args = Json::object(),
                                std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Same with a raw byte payload instead of an argument object.
  std::optional<TestReply> call_raw(const std::string& command, std::vector<uint8_t> bytes,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Same from a page at `page_url` or an untrusted caller (the access rule).
  std::optional<TestReply> call_from(const std::string& page_url, bool trusted, const std::string& command,
                                     Json args, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Events received so far, in delivery order.
  std::vector<TestEvent> events() const;

  // Waits until `pred(events())` holds; false after `timeout`.
  bool wait_for_events(const std::function<bool(const std::vector<TestEvent>&)>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  std::optional<TestReply> dispatch(Invoke call, bool trusted, std::chrono::milliseconds timeout);

  // What the shell's sink records. Shared with the sink: the headless shell
  // outlives this object and may still deliver events after it is gone.
  struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<TestEvent> events;
  };

  std::optional<AppHandle> app_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

}  // namespace qm
