#include "sidecar/tessivault-drive/fs/fuse_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/eventually.h"
#include "sidecar/tessivault-drive/testing/fuse_mount.h"

namespace tessivault {
namespace {

using testing::InProcessMount;
using testing::TempDir;

// A small tree: "/hello" reads "hello", "/boom" faults on every operation,
// and "/slow0".."/slow9" read "hello" once the gate is open (each read
// counted while it waits). Everything else keeps the default answers.
class TinyFs : public FileSystemBase {
 public:
  int getattr(const std::string& path, struct stat* st, uint64_t) override {
    if (path == "/") {
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
      return 0;
    }
    if (path == "/hello" || path == "/boom" || is_slow(path)) {
      st->st_mode = S_IFREG | 0644;
      st->st_nlink = 1;
      st->st_size = 5;
      return 0;
    }
    return -ENOENT;
  }
  std::pair<int, uint64_t> open(const std::string& path, int) override {
    if (path == "/boom") throw std::runtime_error("fault");
    return {0, 42};
  }
  int read(const std::string& path, std::span<char> buff, int64_t ofst, uint64_t fh) override {
    if (path == "/boom") throw std::runtime_error("fault");
    if (is_slow(path)) {
      std::unique_lock lock(gate_mu);
      ++waiting;
      gate_cv.wait(lock, [&] { return gate_open; });
      --waiting;
    }
    last_read_fh = fh;
    static const std::string kText = "hello";
    if (ofst >= 5) return 0;
    size_t n = std::min(buff.size(), kText.size() - static_cast<size_t>(ofst));
    std::memcpy(buff.data(), kText.data() + ofst, n);
    return static_cast<int>(n);
  }
  // The listing gives size 7 where `getattr` says 5, to tell whose
  // attributes the kernel took.
  int readdir(const std::string& path, const FillDir& fill, int64_t, uint64_t) override {
    if (path != "/") return -ENOENT;
    fill(".", nullptr, 0);
    fill("..", nullptr, 0);
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_nlink = 1;
    st.st_size = 7;
    fill("hello", &st, 0);
    fill("boom", &st, 0);
    for (int i = 0; i < extra_entries; ++i) fill("extra-" + std::to_string(i), &st, 0);
    return 0;
  }
  void set_gate(bool open) {
    std::lock_guard lock(gate_mu);
    gate_open = open;
    gate_cv.notify_all();
  }
  int reads_waiting() {
    std::lock_guard lock(gate_mu);
    return waiting;
  }

  std::atomic<uint64_t> last_read_fh{0};
  int extra_entries = 0;

 private:
  static bool is_slow(const std::string& path) {
    return path.size() == 6 && path.rfind("/slow", 0) == 0 && path[5] >= '0' && path[5] <= '9';
  }
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = true;
  int waiting = 0;
};

class FuseHostTest : public ::testing::Test {
 protected:
  TinyFs fs_;
  FileSystemHost host_{&fs_};
  TempDir tmp_;
};

TEST_F(FuseHostTest, ServesOperationsAndEndsNormallyOnUnmount) {
  std::string mnt = tmp_.sub("a/b/mnt");  // created with its parents
  host_.set_cap_readdir_plus(true);
  InProcessMount m(&host_, mnt, {"-ofsname=Tiny", "-osubtype=tiny", "-oauto_unmount"});
  ASSERT_TRUE(m.up());

  {
    std::ifstream in(mnt + "/hello");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "hello");
  }
  EXPECT_EQ(fs_.last_read_fh.load(), 42u);  // the handle from `open` reaches `read`

  EXPECT_EQ(testing::list_folder(mnt), (std::vector<std::string>{".", "..", "hello", "boom"}));  // `opendir`'s ENOSYS opens it

  struct statvfs sv {};
  EXPECT_EQ(statvfs(mnt.c_str(), &sv), 0);  // `statfs`'s ENOSYS is success

  int fd = open((mnt + "/hello").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fsync(fd), 0);  // `fsync`'s ENOSYS is success
  close(fd);

  EXPECT_EQ(mkdir((mnt + "/new").c_str(), 0755), -1);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_EQ(rename((mnt + "/hello").c_str(), (mnt + "/other").c_str()), -1);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_EQ(unlink((mnt + "/hello").c_str()), -1);
  EXPECT_EQ(errno, ENOSYS);

  EXPECT_TRUE(m.unmount_and_join());
  EXPECT_FALSE(testing::is_fuse_mounted(mnt));
}

TEST_F(FuseHostTest, FaultInsideAnOperationIsEioAndTheMountGoesOn) {
  std::string mnt = tmp_.sub("mnt");
  InProcessMount m(&host_, mnt, {});
  ASSERT_TRUE(m.up());

  EXPECT_EQ(open((mnt + "/boom").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EIO);

  struct stat st {};
  EXPECT_EQ(stat((mnt + "/hello").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_TRUE(m.unmount_and_join());
}

TEST_F(FuseHostTest, ReaddirPlusAttributesAreTakenAsTheEntriesAttributes) {
  std::string mnt = tmp_.sub("mnt");
  host_.set_cap_readdir_plus(true);
  InProcessMount m(&host_, mnt, {});
  ASSERT_TRUE(m.up());
  // The kernel keeps attributes for a second: a stat right after the listing
  // shows the listing's size. Tried a few times in case this machine pauses.
  bool from_listing = false;
  for (int attempt = 0; attempt < 20 && !from_listing; ++attempt) {
    testing::list_folder(mnt);
    struct stat st {};
    from_listing = stat((mnt + "/hello").c_str(), &st) == 0 && st.st_size == 7;
  }
  EXPECT_TRUE(from_listing);
  EXPECT_TRUE(m.unmount_and_join());
}

TEST_F(FuseHostTest, BigFolderIsListedWholeInPieces) {
  fs_.extra_entries = 5000;
  std::string mnt = tmp_.sub("mnt");
  host_.set_cap_readdir_plus(true);
  InProcessMount m(&host_, mnt, {});
  ASSERT_TRUE(m.up());
  for (int pass = 0; pass < 2; ++pass) {
    auto names = testing::list_folder(mnt);
    ASSERT_EQ(names.size(), 5004u);
    EXPECT_EQ(names[4], "extra-0");
    EXPECT_EQ(names.back(), "extra-4999");
  }
  EXPECT_TRUE(m.unmount_and_join());
}

// Requests that wait do not hold up the others: several reads wait inside
// the file system at once while other requests are still answered.
TEST_F(FuseHostTest, WaitingRequestsRunSideBySideAndHoldUpNoOther) {
  std::string mnt = tmp_.sub("mnt");
  InProcessMount m(&host_, mnt, {});
  ASSERT_TRUE(m.up());
  fs_.set_gate(false);
  constexpr int kReaders = 6;
  std::vector<std::string> got(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      std::ifstream in(mnt + "/slow" + std::to_string(i));
      got[i].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });
  }
  bool all_in = qm::testing::eventually([&] { return fs_.reads_waiting() == kReaders; });
  if (!all_in) fs_.set_gate(true);  // so that the test ends
  EXPECT_TRUE(all_in) << fs_.reads_waiting() << " reads got in";
  // Meanwhile the mount answers everything else.
  for (int i = 0; all_in && i < 20; ++i) {
    std::ifstream in(mnt + "/hello");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "hello");
    struct stat st {};
    EXPECT_EQ(::stat((mnt + "/boom").c_str(), &st), 0);
  }
  if (all_in) {
    EXPECT_EQ(fs_.reads_waiting(), kReaders);
  }
  fs_.set_gate(true);
  for (auto& t : readers) t.join();
  for (const auto& text : got) EXPECT_EQ(text, "hello");
  EXPECT_TRUE(m.unmount_and_join());
}

// Context switches of every thread of this process so far.
long context_switches() {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

// The loop sleeps once a burst of requests is over, and while every request
// waits inside the file system: a thread that ticked (each millisecond, say)
// would switch about a thousand times in each second watched here.
TEST_F(FuseHostTest, NothingTicksWhileIdleOrWhileEveryRequestWaits) {
  std::string mnt = tmp_.sub("mnt");
  InProcessMount m(&host_, mnt, {});
  ASSERT_TRUE(m.up());
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(mnt + "/hello");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "hello");
  }
  long before = context_switches();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(context_switches() - before, 100) << "idle";

  fs_.set_gate(false);
  constexpr int kReaders = 10;
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      std::ifstream in(mnt + "/slow" + std::to_string(i));
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "hello");
    });
  }
  bool all_in = qm::testing::eventually([&] { return fs_.reads_waiting() == kReaders; });
  EXPECT_TRUE(all_in) << fs_.reads_waiting() << " reads got in";
  before = context_switches();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(context_switches() - before, 100) << "every request waits";
  fs_.set_gate(true);
  for (auto& t : readers) t.join();
  EXPECT_TRUE(m.unmount_and_join());
}

TEST_F(FuseHostTest, MountFailsOnAnUnusableMountPoint) {
  std::string file = tmp_.sub("plain-file");
  std::ofstream(file) << "x";
  struct Case {
    std::string mountpoint;
  } cases[] = {
      {file},               // not a folder
      {file + "/below"},    // cannot be created
      {""},                 // nothing given
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mountpoint);
    EXPECT_FALSE(host_.mount(c.mountpoint, {}));
  }
}

}  // namespace
}  // namespace tessivault
