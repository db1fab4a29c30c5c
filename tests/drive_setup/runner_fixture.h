// A drive_setup_runner child with its own configuration folder and a fake
// `xdg-open` on its PATH that records the addresses it is asked to open.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/process.h"
#include "common/testing/temp_dir.h"

namespace tessivault::testing {

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the runner in `mode` ("setup" or "mgmt"); its error output is
  // kept in a file (see `stderr_text`). With `system_path` false its PATH
  // holds only the folder of the fake xdg-open.
  void start_runner(const std::string& mode, bool system_path = true);
  // Polls GET /status on 127.0.0.1:<kMgmtPort> until it answers (20 s).
  bool wait_for_server();
  // Waits (30 s) for the runner to end; its exit code, or nothing.
  std::optional<int> wait_for_exit();
  // The runner's error output so far.
  std::string stderr_text() const;
  // What the fake xdg-open was given, one call per line.
  std::string browser_calls() const;
  // Sets XDG_CONFIG_HOME and HOME of this process to the runner's, so
  // load_config here reads the runner's file.
  void use_runners_config() const;

  qm::testing::TempDir tmp_;
  const std::string root_ = tmp_.path().string();
  qm::Child runner_;
  bool running_ = false;
};

}  // namespace tessivault::testing
