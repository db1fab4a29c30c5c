// Testing: a real FUSE mount in a temporary folder, brought up on a
// background thread (in-process file systems) and always unmounted again,
// also when a test fails half-way.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"

namespace tessivault {
class FileSystemHost;
}

namespace tessivault::testing {

// True while a FUSE file system is mounted at `dir`.
bool is_fuse_mounted(const std::string& dir);

// The names readdir gives for `dir`, in its order ("." and ".." included);
// empty when it cannot be opened.
std::vector<std::string> list_folder(const std::string& dir);

// Unmounts `dir` with fusermount3; when it is busy, lazily (the file system
// then ends once its last open file is closed). True when fusermount3 succeeded.
bool fuse_unmount(const std::string& dir);

// The shared temporary folder (qm::testing::TempDir), which first unmounts
// any file system still mounted below it, so its removal never walks into a
// mount. path() as text.
class TempDir : public qm::testing::TempDir {
 public:
  TempDir() = default;
  ~TempDir();
  const std::string& path() const { return path_text_; }

 private:
  std::string path_text_ = qm::testing::TempDir::path().string();
};

// Runs host->mount(dir, opts) on its own thread and waits until the mount is
// up. Dropping it unmounts (when still mounted) and joins the thread.
class InProcessMount {
 public:
  InProcessMount(FileSystemHost* host, std::string dir, std::vector<std::string> opts);
  ~InProcessMount();
  InProcessMount(const InProcessMount&) = delete;
  InProcessMount& operator=(const InProcessMount&) = delete;

  // True once the mount came up (false: `mount` returned without mounting).
  bool up() const { return up_; }
  // Unmounts with fusermount3 and waits for `mount` to return; its answer.
  // Close every file of the mount first (a lazy unmount waits for them).
  bool unmount_and_join();

 private:
  std::string dir_;
  std::thread thread_;
  bool up_ = false;
  bool joined_ = false;
  bool result_ = false;  // written by the thread; read after the join
};

}  // namespace tessivault::testing
