// Reads through the mounted drive that wait on a download server which stalls
// or trickles: a reader interrupted by a signal is answered at once (also
// while every serving thread of the drive waits), and the drive ends at once
// on SIGTERM, SIGINT, SIGHUP or an unmount, leaving no mount behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sidecar/tessivault-drive/fs/fuse_request_loop.h"
#include "sidecar/tessivault-drive/testing/fake_asset_service.h"
#include "sidecar/tessivault-drive/testing/faulty_blob_server.h"
#include "sidecar/tessivault-drive/testing/fuse_mount.h"
#include "tests/drive_mount/drive_process.h"
#include "tests/drive_mount/test_data.h"

namespace tessivault::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Far below the limits a read waits out otherwise (30 s for a ranged read),
// far above what the drive needs.
constexpr auto kPromptly = std::chrono::seconds(5);
constexpr size_t kFileSize = 1 << 20;
constexpr size_t kReadSize = 64 * 1024;
constexpr off_t kReadAt = 4096;  // not where a file read front to back starts
// What a child reader's exit status says.
constexpr int kReadEintr = 42;
constexpr int kReadOther = 43;

// A child process blocked in one read of the drive.
struct Reader {
  pid_t pid = -1;
};

// Forks a child that reads kReadSize bytes at kReadAt from `fd` (opened by
// the caller, so the child does nothing but read) and exits with kReadEintr
// when the read failed with EINTR, else kReadOther. With `handle_sigint`
// SIGINT only interrupts the read; without, it ends the child.
Reader start_reader(int fd, bool handle_sigint) {
  // The buffer is made before the fork: the child of a threaded process
  // calls nothing but system calls.
  void* buf = ::mmap(nullptr, kReadSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(buf, MAP_FAILED);
  struct sigaction sa {};
  sa.sa_handler = handle_sigint ? [](int) {} : SIG_DFL;  // no SA_RESTART
  Reader r;
  r.pid = ::fork();
  if (r.pid == 0) {
    ::sigaction(SIGINT, &sa, nullptr);
    ssize_t n = ::pread(fd, buf, kReadSize, kReadAt);
    ::_exit(n < 0 && errno == EINTR ? kReadEintr : kReadOther);
  }
  ::munmap(buf, kReadSize);
  return r;
}

// True once the child `pid` sits in a read (pread64) system call.
bool in_read(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string nr;
  in >> nr;
  return nr == "17";
}

// Waits for the child `pid` to end; its wait status, or -1 when it did not
// end within `limit`.
int wait_child(pid_t pid, std::chrono::seconds limit) {
  int status = -1;
  bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit.count());
  return ended ? status : -1;
}

class StalledReadTest : public ::testing::TestWithParam<Fault> {
 protected:
  StalledReadTest() {
    blobs_.set_stall_time(std::chrono::seconds(60));
    for (int i = 0; i <= kMaxFuseRequestThreads; ++i) add_file("f" + std::to_string(i));
  }

  void add_file(const std::string& name) {
    Entry e;
    e.name = name;
    e.size = kFileSize;
    e.mtime = 1700000000;
    e.asset_id = "slow-" + name;
    e.cdn_url = blobs_.add_blob(e.asset_id, pattern(kFileSize, 5));
    service_.add_entry("/Docs", e);
  }

  std::string path(int i) const { return mnt_ + "/Docs/f" + std::to_string(i); }

  int open_direct(int i) {
    int fd = ::open(path(i).c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    EXPECT_GE(fd, 0) << strerror(errno);
    return fd;
  }

  // Ends every child still reading, then the drive.
  void end_all(DriveProcess& drive, std::vector<Reader>& readers) {
    for (auto& r : readers) ::kill(r.pid, SIGKILL);
    drive.unmount_and_wait();
    drive.kill();
    for (auto& r : readers) ::waitpid(r.pid, nullptr, 0);
    readers.clear();
  }

  FaultyBlobServer blobs_;
  FakeAssetService service_;
  TempDir home_;
  std::string mnt_ = home_.sub("mnt");
};

// A reader interrupted while its read waits on the server is answered at
// once: alone (Ctrl-C ends it), and while every serving thread of the drive
// waits on the server for other readers (its handler sees the read fail with
// EINTR).
TEST_P(StalledReadTest, AnInterruptedReaderIsAnsweredAtOnce) {
  struct Case {
    const char* name;
    int busy;  // other readers waiting on the server first
    bool handle_sigint;
  } cases[] = {
      {"alone, Ctrl-C", 0, false},
      {"every thread busy, handled", kMaxFuseRequestThreads, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    blobs_.set_faults({GetParam()});
    auto drive = start_sidecar(service_, home_.path(), mnt_);
    std::vector<Reader> readers;
    int target = open_direct(kMaxFuseRequestThreads);
    for (int i = 0; i < c.busy; ++i) {
      int fd = open_direct(i);
      readers.push_back(start_reader(fd, true));
      ::close(fd);
    }
    ASSERT_TRUE(wait_until([&] { return blobs_.open_connections() >= c.busy; })) << blobs_.open_connections();
    const uint64_t before = blobs_.accepted_connections();
    Reader reader = start_reader(target, c.handle_sigint);
    ::close(target);
    if (c.busy == 0) {
      // Its read is on the server.
      ASSERT_TRUE(wait_until([&] { return blobs_.accepted_connections() > before; }));
    } else {
      ASSERT_TRUE(wait_until([&] { return in_read(reader.pid); }));
    }

    const auto start = Clock::now();
    ::kill(reader.pid, SIGINT);
    int status = wait_child(reader.pid, std::chrono::seconds(60));
    const auto took = Clock::now() - start;
    EXPECT_LT(took, kPromptly) << std::chrono::duration<double>(took).count() << " s";
    if (c.handle_sigint) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kReadEintr) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    }
    if (status == -1) readers.push_back(reader);
    end_all(*drive, readers);
  }
}

// The drive ends within moments of an ending signal or an unmount while a
// read waits on the server (the kernel's own read-ahead, which the kernel
// never interrupts), with exit status 0 and no mount left.
TEST_P(StalledReadTest, TheDriveEndsAtOnceOnASignalOrAnUnmount) {
  for (int how : {SIGTERM, SIGINT, SIGHUP, 0}) {
    SCOPED_TRACE(how == 0 ? "unmount" : strsignal(how));
    blobs_.set_faults({GetParam()});
    auto drive = start_sidecar(service_, home_.path(), mnt_);
    // Counted by connections taken: those of the drives before may close meanwhile.
    const uint64_t before = blobs_.accepted_connections();
    int fd = ::open(path(0).c_str(), O_RDONLY | O_CLOEXEC);  // through the page cache
    ASSERT_GE(fd, 0);
    std::vector<Reader> readers{start_reader(fd, false)};
    ::close(fd);
    ASSERT_TRUE(wait_until([&] { return blobs_.accepted_connections() > before; }));

    const auto start = Clock::now();
    if (how == 0) {
      // The reader goes first (it keeps the mount busy), its read-ahead stays.
      ::kill(readers[0].pid, SIGKILL);
      ASSERT_NE(wait_child(readers[0].pid, std::chrono::seconds(60)), -1);
      readers.clear();
      ASSERT_TRUE(fuse_unmount(mnt_));
    } else {
      drive->signal(how);
    }
    std::optional<int> code = drive->wait_exit();
    const auto took = Clock::now() - start;
    EXPECT_EQ(code, 0);
    EXPECT_LT(took, kPromptly) << std::chrono::duration<double>(took).count() << " s";
    EXPECT_FALSE(is_fuse_mounted(mnt_));
    // A reader still waiting is answered when the drive goes.
    for (auto& r : readers) EXPECT_NE(wait_child(r.pid, std::chrono::seconds(10)), -1);
    readers.clear();
    end_all(*drive, readers);
  }
}

INSTANTIATE_TEST_SUITE_P(Server, StalledReadTest, ::testing::Values(Fault::kStall, Fault::kTrickle),
                         [](const auto& info) { return info.param == Fault::kStall ? "Stalls" : "Trickles"; });

}  // namespace
}  // namespace tessivault::testing
