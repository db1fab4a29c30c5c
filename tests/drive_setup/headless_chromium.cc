/*
 * Starts a headless Chromium in its own process group and drives it over the DevTools pipe, with
 * commands written to the browser's descriptor 3 and replies read from its descriptor 4. `start`
 * spawns the browser, then uses `call` to create one page and attach to it, keeping the session id
 * that later page calls carry. `call` writes a NUL-terminated JSON command and reads messages
 * through `read`, which keeps partial data in `buffer_` between calls. `eval` and `wait_for` are
 * built on `call`, and the destructor asks the browser to close before killing its process group.
 */
#include "headless_chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "common/os_error.h"
#include "common/process.h"

namespace tessivault::testing {
namespace {

// One deadline covers a whole `call`, including every event or unrelated reply skipped while
// waiting.
constexpr auto kReplyTimeout = std::chrono::seconds(30);

// Loops over partial writes and retries on EINTR; a failed or zero-byte write gives false.
bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

qm::Result<std::unique_ptr<HeadlessChromium>> HeadlessChromium::start(const std::string& work_dir) {
  // The browser reads commands from its descriptor 3 and writes replies to 4.
  int commands[2], replies[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions below give the child
  // copies at 3 and 4 without that flag.
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) {
    return qm::Err("pipe: " + qm::last_os_error_text());
  }
  const std::string log = work_dir + "/chromium.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Runs after the open of descriptor 1, so the error output shares the log file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
  posix_spawn_file_actions_adddup2(&actions, replies[1], 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that every helper process it starts can be
  // ended together.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> args = {
      "/usr/bin/chromium",
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-dev-shm-usage",
      "--remote-debugging-pipe",
      "--user-data-dir=" + work_dir + "/profile",
      "about:blank",
  };
  std::vector<char*> argv;
  // The pointers point into `args`, which must outlive the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = qm::environment_with({{"HOME", work_dir}});
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(commands[0]);
  ::close(replies[1]);
  if (rc != 0) {
    ::close(commands[1]);
    ::close(replies[0]);
    return qm::Err("chromium: " + qm::os_error_text(rc));
  }
  std::unique_ptr<HeadlessChromium> browser(new HeadlessChromium());
  browser->pid_ = pid;
  browser->to_browser_ = commands[1];
  browser->from_browser_ = replies[0];

  // The session does not exist yet, so these two calls go to the browser rather than the page.
  auto target = browser->call("Target.createTarget", {{"url", "about:blank"}}, false);
  if (!target.ok()) return qm::Err("createTarget: " + target.error());
  auto attached = browser->call(
      "Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}}, false);
  if (!attached.ok()) return qm::Err("attachToTarget: " + attached.error());
  // Every later call with `to_page` carries this id.
  browser->session_ = (*attached)["sessionId"].get<std::string>();
  return browser;
}

HeadlessChromium::~HeadlessChromium() {
  if (pid_ > 0) {
    nlohmann::json close = {{"id", next_id_++}, {"method", "Browser.close"}};
    write_all(to_browser_, close.dump() + std::string(1, '\0'));
    // Give it a moment to leave on its own, then end whatever of its process
    // group is left (the group's id is the browser's pid).
    bool reaped = false;
    // Up to 100 checks 50 ms apart give the browser about 5 s to exit.
    for (int i = 0; i < 100 && !reaped; ++i) {
      reaped = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-pid_, SIGKILL);
    if (!reaped) ::waitpid(pid_, nullptr, 0);
  }
  if (to_browser_ >= 0) ::close(to_browser_);
  if (from_browser_ >= 0) ::close(from_browser_);
}

std::optional<nlohmann::json> HeadlessChromium::read(
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // A message may already be buffered from an earlier read, so the buffer is checked before
    // polling.
    auto nul = buffer_.find('\0');
    if (nul != std::string::npos) {
      std::string text = buffer_.substr(0, nul);
      buffer_.erase(0, nul + 1);
      // Parsing does not throw; bad text yields a discarded value, which `call` skips because it
      // is not an object.
      return nlohmann::json::parse(text, nullptr, false);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The poll timeout is the time left, for example 1500 ms when the deadline is 1.5 s away.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{from_browser_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char buf[65536];
    ssize_t got = ::read(from_browser_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;  // the browser is gone
    buffer_.append(buf, static_cast<size_t>(got));
  }
}

qm::Result<nlohmann::json> HeadlessChromium::call(const std::string& method,
                                                  nlohmann::json params, bool to_page) {
  const int id = next_id_++;
  nlohmann::json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (to_page) msg["sessionId"] = session_;
  if (!write_all(to_browser_, msg.dump() + std::string(1, '\0'))) {
    return qm::Err("write to the browser failed");
  }
  const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
  for (;;) {
    auto reply = read(deadline);
    if (!reply) return qm::Err("no reply to " + method);
    // Events carry no id and are skipped, as are replies to other ids.
    if (!reply->is_object() || !reply->contains("id") || (*reply)["id"] != id) continue;
    // The whole error object is returned as JSON text.
    if (reply->contains("error")) return qm::Err((*reply)["error"].dump());
    return (*reply)["result"];
  }
}

qm::Result<nlohmann::json> HeadlessChromium::eval(const std::string& expression) {
  auto r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
  if (!r.ok()) return r;
  if (r->contains("exceptionDetails")) return qm::Err((*r)["exceptionDetails"].dump());
  // Gives null when the result has no "value" field.
  return (*r)["result"].value("value", nlohmann::json());
}

bool HeadlessChromium::wait_for(const std::string& expression, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The deadline is checked only between evaluations, and each eval can wait up to 30 s, so the
  // loop can run past `timeout`.
  while (std::chrono::steady_clock::now() < deadline) {
    auto v = eval(expression);
    if (v.ok() && *v == true) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace tessivault::testing
