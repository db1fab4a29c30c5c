// Testing: the real desktop program (`quillmere-test`, the loopback variant)
// in a real WebKit window under Xvfb, with its application page served by the
// test. The page runs JavaScript that the test sends it, so a test drives
// `window.quillmere` exactly as the web application would.
//
// The application page is served at the test variant's origin
// (http://127.0.0.1:QM_TEST_ORIGIN_PORT): tests using this class carry the
// CTest RESOURCE_LOCK "port<that port>".
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "common/result.h"
#include "common/testing/temp_dir.h"

namespace httplib {
class Server;
}

namespace qm::testing {

class Xvfb;

struct PageEvent {
  std::string name;
  Json payload;
};

class DesktopApp {
 public:
  struct Options {
    // The program to run: a copy of the test variant placed elsewhere (an
    // installed tree); the build's `quillmere-test` when empty.
    std::string program;
    // Extra environment of the program (PATH, QUILLMERE_TEST_EXE_DIR, ...).
    EnvOverrides env;
    // Arguments after the program name.
    std::vector<std::string> args;
    // When set ("http://127.0.0.1:<port>"), requests for "/api/..." at the
    // application origin are passed on to this server, so a program that
    // talks to the web application's API (the drive program) reaches a
    // test's fake service.
    std::string api_backend;
    // Home folder of the program; a fresh temporary folder when empty.
    // XDG_DATA_HOME, XDG_CACHE_HOME and XDG_CONFIG_HOME default below it.
    std::string home;
  };

  // Starts Xvfb, the page servers and the program, and waits until the
  // application page has loaded and reported in. Fails with a reason.
  static Result<std::unique_ptr<DesktopApp>> start(Options options);
  static Result<std::unique_ptr<DesktopApp>> start() { return start(Options{}); }
  ~DesktopApp();

  // Runs `body` as the body of an async function in the current top-level
  // page and gives its return value, or its thrown value as the error text
  // (a thrown string unchanged). Waits up to `timeout`.
  Result<Json> eval(const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Shorthand: `await window.quillmere.invoke(command, args)`; a rejection
  // becomes the error text.
  Result<Json> invoke(const std::string& command, const Json& args = Json::object());

  // Starts recording event `name` in the page (window.quillmere.listen).
  Status record(const std::string& name);
  // Events recorded so far, in the order the page received them.
  std::vector<PageEvent> events() const;
  bool wait_for_events(const std::function<bool(const std::vector<PageEvent>&)>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Opens or closes the gate: while it is closed, a page that calls
  // qmGate() blocks (its script and event listeners wait) until it opens.
  // Open at the start.
  void set_gate(bool open);

  // Navigates the window's page to `url` (through the page) and waits until
  // a page served by this harness reports in from it.
  Status navigate(const std::string& url);
  // Runs `script` in the page as a navigation ("history.back();",
  // "location.reload();") and waits until a page whose address starts with
  // `url` reports in, also one restored from WebKit's page cache.
  Status navigate_by(const std::string& script, const std::string& url);

  // Waits until a page whose address starts with `href_prefix` has reported
  // in (at any time since the start); false after `timeout`.
  bool wait_for_page(const std::string& href_prefix, std::chrono::milliseconds timeout);

  // The application origin, and a second loopback origin serving the same
  // pages (for the access rule).
  std::string origin() const;
  std::string other_origin() const;

  // The program's process, its X display and home folder.
  Child& process() { return process_; }
  const std::string& display() const;
  const std::string& home() const { return home_; }

  // Waits for the program to end; its exit status, or nothing on timeout.
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout);

 private:
  DesktopApp() = default;
  void serve(httplib::Server& server, const std::string& api_backend);

  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<httplib::Server> app_server_;
  std::unique_ptr<httplib::Server> other_server_;
  std::thread app_thread_, other_thread_;
  int other_port_ = 0;
  Child process_;
  std::string home_;
  std::optional<TempDir> own_home_;  // the home made for this run, if none was given

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::deque<std::pair<int, std::string>> jobs_;  // id, code
  std::map<int, Json> results_;
  int next_id_ = 1;
  std::vector<PageEvent> events_;
  std::vector<std::string> pages_;  // hrefs of pages that reported in
  std::string current_page_;        // id of the page that reported in last
  bool gate_open_ = true;
  bool stopping_ = false;
};

}  // namespace qm::testing
