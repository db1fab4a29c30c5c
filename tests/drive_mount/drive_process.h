// Testing: the drive program run as a child process with its own HOME and
// XDG_CONFIG_HOME, its outputs collected, and its mount always taken down.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "sidecar/tessivault-drive/testing/fake_asset_service.h"

namespace tessivault::testing {

// Runs the drive program to completion with `home` as HOME and
// `home`/.config as XDG_CONFIG_HOME.
qm::ProcessOutput run_drive_to_end(const std::vector<std::string>& args, const std::string& home);

// A running drive program that is expected to mount at `mount_point`.
class DriveProcess {
 public:
  // With `descriptor_limit`, the program starts under that limit of open
  // descriptors, soft and hard (set by prlimit(1) before it runs).
  DriveProcess(const std::vector<std::string>& args, const std::string& home, std::string mount_point,
               std::optional<uint64_t> descriptor_limit = std::nullopt);
  // Unmounts when still mounted, then kills the program if it still runs.
  ~DriveProcess();
  DriveProcess(const DriveProcess&) = delete;
  DriveProcess& operator=(const DriveProcess&) = delete;

  // Waits until the drive is mounted (true) or the program ended (false).
  bool wait_mounted();
  // Unmounts with fusermount3 and waits for the program to end; its exit code
  // (nothing when it did not end by itself within the deadline).
  std::optional<int> unmount_and_wait();
  // Waits for the program to end by itself; its exit code, if it ended.
  std::optional<int> wait_exit();
  // Ends the program at once (SIGKILL) and reaps it.
  void kill();
  // Sends the signal `sig` to the program.
  void signal(int sig);
  // The program's process id.
  pid_t pid() const { return child_.pid(); }

  // What the program wrote so far.
  std::string out() const;
  std::string err() const;

 private:
  qm::Child child_;
  std::string mount_point_;
  std::optional<int> exit_code_;
  bool ended_ = false;
  struct Outputs;
  std::shared_ptr<Outputs> outputs_;
  std::thread out_reader_, err_reader_;
};

// Starts the drive in sidecar mode against `service`, mounted at `mnt`,
// with `home` as its home and `extra` flags after the others, and waits for
// the mount (a failed expectation when it does not come up).
std::unique_ptr<DriveProcess> start_sidecar(const FakeAssetService& service, const std::string& home,
                                            const std::string& mnt, const std::vector<std::string>& extra = {},
                                            std::optional<uint64_t> descriptor_limit = std::nullopt);

}  // namespace tessivault::testing
