/*
 * Runs drive_setup_runner as a child in a temporary root with its own config and home folders,
 * plus a fake xdg-open that appends its arguments to browser.log. `start_runner` spawns the child,
 * and the wait helpers poll its HTTP status or its exit. `running_` tells TearDown whether the
 * child still has to be killed and reaped.
 */
#include "runner_fixture.h"

#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sidecar/tessivault-drive/testing/fake_asset_service.h"
#include "sidecar/tessivault-drive/web/loopback_server.h"

namespace tessivault::testing {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

void RunnerTest::SetUp() {
  std::filesystem::create_directories(root_ + "/bin");
  const std::string script = root_ + "/bin/xdg-open";
  // The temporary stream is flushed and closed at the end of this statement, before the chmod.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << root_ << "/browser.log'\n";
  ::chmod(script.c_str(), 0755);
}

void RunnerTest::TearDown() {
  // This is false once `wait_for_exit` has seen the child end.
  if (running_) {
    (void)runner_.kill();
    (void)runner_.wait();
  }
}

void RunnerTest::start_runner(const std::string& mode, bool system_path) {
  const char* path = std::getenv("PATH");
  qm::SpawnOptions opts;
  opts.env = {{"XDG_CONFIG_HOME", root_ + "/config"},
              {"HOME", root_ + "/home"},
              {"PATH", root_ + "/bin" + (system_path ? std::string(":") + (path ? path : "/usr/bin:/bin") : "")}};
  auto child = qm::spawn_process(DRIVE_SETUP_RUNNER, {mode, root_ + "/stderr.log"}, opts);
  ASSERT_TRUE(child.ok()) << child.error();
  runner_ = std::move(*child);
  running_ = true;
}

bool RunnerTest::wait_for_server() {
  return wait_until([] {
    httplib::Client cli("127.0.0.1", kMgmtPort);
    cli.set_connection_timeout(1);
    auto r = cli.Get("/status");
    return r && r->status == 200;
  });
}

std::optional<int> RunnerTest::wait_for_exit() {
  std::optional<int> code;
  bool ended = wait_until(
      [&] {
        auto st = runner_.try_wait();
        if (!st.ok() || !st->has_value()) return false;
        code = (*st)->code();
        return true;
      },
      30);
  // When the wait times out, `running_` stays true so TearDown kills the child.
  if (ended) running_ = false;
  return code;
}

std::string RunnerTest::stderr_text() const { return read_file(root_ + "/stderr.log"); }

std::string RunnerTest::browser_calls() const { return read_file(root_ + "/browser.log"); }

// Overwrites the current values so that this process reads the runner's config files.
void RunnerTest::use_runners_config() const {
  ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  ::setenv("HOME", (root_ + "/home").c_str(), 1);
}

}  // namespace tessivault::testing
