/*
 * Test helpers for real FUSE mounts. is_fuse_mounted compares statfs's f_type with the FUSE magic
 * number, fuse_unmount runs fusermount3 plainly and then lazily, and list_folder returns the raw
 * readdir names. TempDir's destructor walks its tree and unmounts any FUSE mount it finds before
 * the base class removes the folder. InProcessMount runs host->mount on a background thread, which
 * blocks while the mount serves. Its constructor polls until the mount appears or mount returns,
 * and unmount_and_join, also called by the destructor, unmounts and joins that thread exactly
 * once.
 */
#include "sidecar/tessivault-drive/testing/fuse_mount.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/statfs.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "common/process.h"
#include "sidecar/tessivault-drive/fs/fuse_host.h"

namespace tessivault::testing {

namespace {
constexpr long kFuseSuperMagic = 0x65735546;

// Polls `pred` every 10 ms for up to 30 seconds; its last answer.
template <class Pred>
bool poll_for(Pred pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    // On timeout the predicate gets one last check, so a condition that became true during the
    // final sleep is still reported as true.
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
}  // namespace

bool is_fuse_mounted(const std::string& dir) {
  struct statfs st {};
  // A failing statfs, for example on a missing folder, counts as not mounted.
  return ::statfs(dir.c_str(), &st) == 0 && st.f_type == kFuseSuperMagic;
}

std::vector<std::string> list_folder(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

bool fuse_unmount(const std::string& dir) {
  // The first pass runs "fusermount3 -u dir". Only if that fails does the second pass run
  // "fusermount3 -u -z dir", a lazy unmount.
  for (const char* lazy : {"", "-z"}) {
    std::vector<std::string> args{"-u", dir};
    if (*lazy) args.insert(args.begin() + 1, lazy);
    auto r = qm::run_process("fusermount3", args);
    if (r.ok() && r->status.success()) return true;
  }
  return false;
}

TempDir::~TempDir() {
  // Never walk into a file system that is still mounted somewhere below.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path_text_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && is_fuse_mounted(it->path().string())) {
      fuse_unmount(it->path().string());
      // Everything below a mounted folder belongs to the mount, so the walk does not descend into
      // it.
      it.disable_recursion_pending();
    }
  }
}

InProcessMount::InProcessMount(FileSystemHost* host, std::string dir, std::vector<std::string> opts)
    : dir_(std::move(dir)) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, host, opts, done] {
    result_ = host->mount(dir_, opts);
    done->store(true);
  });
  // done ends the wait early when mount returns without mounting. The final is_fuse_mounted check
  // alone decides up_, so both a timeout and an early return give false.
  up_ = poll_for([&] { return is_fuse_mounted(dir_) || done->load(); }) && is_fuse_mounted(dir_);
  if (!up_) {
    // Without a mount, the thread is joined here, so later calls to unmount_and_join only return
    // result_.
    thread_.join();
    joined_ = true;
  }
}

bool InProcessMount::unmount_and_join() {
  if (!joined_) {
    // Unmounting happens only while the folder is still mounted. The join after it waits for mount
    // to return.
    if (is_fuse_mounted(dir_)) fuse_unmount(dir_);
    thread_.join();
    joined_ = true;
  }
  // It can be called again: after the first join it only returns the stored result, so the
  // destructor's call after an explicit one does nothing more.
  return result_;
}

InProcessMount::~InProcessMount() { unmount_and_join(); }

}  // namespace tessivault::testing
