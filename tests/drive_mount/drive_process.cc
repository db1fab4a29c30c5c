/*
 * Runs the drive executable as a child process for tests, either to completion through
 * run_drive_to_end or as a DriveProcess. A DriveProcess drains stdout and stderr on two threads
 * into a mutex-guarded buffer that the threads and the object share. The fields ended_ and
 * exit_code_ are set by wait_exit and kill, and wait_mounted, signal and the destructor check
 * them. The destructor unmounts, waits, kills if needed, then joins the readers.
 */
#include "tests/drive_mount/drive_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "sidecar/tessivault-drive/testing/fake_asset_service.h"
#include "sidecar/tessivault-drive/testing/fuse_mount.h"

namespace tessivault::testing {

namespace {

qm::EnvOverrides drive_env(const std::string& home) {
  return {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}};
}

}  // namespace

qm::ProcessOutput run_drive_to_end(const std::vector<std::string>& args, const std::string& home) {
  auto r = qm::run_process(TESSIVAULT_DRIVE_EXE, args, drive_env(home));
  // A failed spawn yields a default-constructed output rather than an error.
  if (!r.ok()) return {};
  return std::move(r).value();
}

// Each reader thread captures its own copy of the shared pointer to this buffer.
struct DriveProcess::Outputs {
  mutable std::mutex mu;
  std::string out, err;
};

DriveProcess::DriveProcess(const std::vector<std::string>& args, const std::string& home, std::string mount_point,
                           std::optional<uint64_t> descriptor_limit)
    : mount_point_(std::move(mount_point)), outputs_(std::make_shared<Outputs>()) {
  qm::SpawnOptions opts;
  opts.env = drive_env(home);
  opts.in = qm::Stdio::kNull;
  opts.out = qm::Stdio::kPipe;
  opts.err = qm::Stdio::kPipe;
  std::string exe = TESSIVAULT_DRIVE_EXE;
  std::vector<std::string> argv = args;
  // With a limit of 1024, argv becomes {"--nofile=1024:1024", "--", exe, args...} and prlimit
  // becomes the program spawned.
  if (descriptor_limit) {
    // prlimit sets the limit and then runs the program in its own process.
    argv.insert(argv.begin(), {"--nofile=" + std::to_string(*descriptor_limit) + ":" +
                                   std::to_string(*descriptor_limit), "--", exe});
    exe = "/usr/bin/prlimit";
  }
  auto child = qm::spawn_process(exe, argv, opts);
  if (!child.ok()) {
    // Marking the process ended makes the waits return at once and the destructor skip unmount and
    // kill; no reader threads start, so neither is joinable.
    ended_ = true;
    return;
  }
  child_ = std::move(child).value();
  // The member pointer picks out or err; the loop ends at end of file or on a read error, which
  // happens once the child's end of the pipe closes.
  auto reader = [outputs = outputs_](qm::UniqueFd fd, std::string Outputs::*into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(outputs->mu);
      ((*outputs).*into).append(buf, static_cast<size_t>(n));
    }
  };
  out_reader_ = std::thread(reader, child_.take_stdout(), &Outputs::out);
  err_reader_ = std::thread(reader, child_.take_stderr(), &Outputs::err);
}

// Unmounting first lets a mounted drive exit by itself before kill is tried.
DriveProcess::~DriveProcess() {
  if (!ended_) {
    if (is_fuse_mounted(mount_point_)) fuse_unmount(mount_point_);
    if (!wait_exit()) kill();
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

bool DriveProcess::wait_mounted() {
  if (ended_) return false;
  wait_until([&] {
    if (is_fuse_mounted(mount_point_)) return true;
    auto st = child_.try_wait();
    // A failed try_wait or an exited child also stops the wait, and the final check then reports
    // false.
    return !st.ok() || st->has_value();
  });
  return is_fuse_mounted(mount_point_);
}

std::optional<int> DriveProcess::wait_exit() {
  if (ended_) return exit_code_;
  wait_until([&] {
    auto st = child_.try_wait();
    // On a try_wait error ended_ stays false and exit_code_ stays empty.
    if (!st.ok()) return true;
    if (!st->has_value()) return false;
    ended_ = true;
    exit_code_ = (*st)->code();
    return true;
  }, 30);
  return exit_code_;
}

std::optional<int> DriveProcess::unmount_and_wait() {
  fuse_unmount(mount_point_);
  return wait_exit();
}

void DriveProcess::kill() {
  if (ended_) return;
  (void)child_.kill();
  (void)child_.wait();
  ended_ = true;
}

void DriveProcess::signal(int sig) {
  if (!ended_) ::kill(child_.pid(), sig);
}

std::string DriveProcess::out() const {
  std::lock_guard lock(outputs_->mu);
  return outputs_->out;
}

std::string DriveProcess::err() const {
  std::lock_guard lock(outputs_->mu);
  return outputs_->err;
}

std::unique_ptr<DriveProcess> start_sidecar(const FakeAssetService& service, const std::string& home,
                                            const std::string& mnt, const std::vector<std::string>& extra,
                                            std::optional<uint64_t> descriptor_limit) {
  std::vector<std::string> args{"--token", service.token(), "--api-url", service.base_url(), "--mount", mnt};
  args.insert(args.end(), extra.begin(), extra.end());
  auto drive = std::make_unique<DriveProcess>(args, home, mnt, descriptor_limit);
  // The drive is returned even when the mount failed, so its destructor still cleans up.
  EXPECT_TRUE(drive->wait_mounted()) << drive->err();
  return drive;
}

}  // namespace tessivault::testing
