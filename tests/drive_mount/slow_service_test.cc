// The mounted drive against a service that is slow in one place: each read
// ends within the time of a ranged read and never waits for transfers of
// other handles, uploads go out beside stalled and idle downloads, the drive
// keeps working under a descriptor limit of 1,024, and an object that changed
// size since it was listed reads as an error, never as bytes of two objects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/files.h"
#include "sidecar/tessivault-drive/testing/fake_asset_service.h"
#include "sidecar/tessivault-drive/testing/faulty_blob_server.h"
#include "sidecar/tessivault-drive/testing/fuse_mount.h"
#include "tests/drive_mount/drive_process.h"
#include "tests/drive_mount/test_data.h"

namespace tessivault::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;
constexpr size_t kPiece = 128 * kKiB;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Opens a file of the mount for reads that reach the drive as they are made.
int open_direct(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
  EXPECT_GE(fd, 0) << path << ": " << strerror(errno);
  return fd;
}

// One read of `len` bytes at `ofst` checked against `want` (the whole file);
// its time in seconds.
double timed_read(int fd, const std::string& want, size_t ofst, size_t len) {
  std::string buf(len, '\0');
  auto start = Clock::now();
  ssize_t n = ::pread(fd, buf.data(), len, static_cast<off_t>(ofst));
  double took = seconds_since(start);
  size_t expect = ofst >= want.size() ? 0 : std::min(len, want.size() - ofst);
  EXPECT_EQ(n, static_cast<ssize_t>(expect)) << "at " << ofst << ": " << (n < 0 ? strerror(errno) : "");
  if (n == static_cast<ssize_t>(expect) && expect > 0) {
    EXPECT_TRUE(std::string_view(buf).substr(0, expect) == std::string_view(want).substr(ofst, expect))
        << "wrong bytes at " << ofst;
  }
  return took;
}

// This process may hold as many descriptors as its hard limit allows.
void raise_own_descriptor_limit() {
  struct rlimit rl {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
}

// A listing service with the files' bytes served by a FaultyBlobServer.
class SlowServiceTest : public ::testing::Test {
 protected:
  SlowServiceTest() { service_.add_folder("/Photos"); }

  // Lists /Photos/<name> with the blob `bytes` on the faulty server.
  void add_faulty_file(const std::string& name, std::shared_ptr<const std::string> bytes) {
    Entry e;
    e.name = name;
    e.size = static_cast<int64_t>(bytes->size());
    e.mtime = 1700000000;
    e.asset_id = "id-" + name;
    e.cdn_url = blobs_.add_blob(e.asset_id, std::move(bytes));
    service_.add_entry("/Photos", e);
  }

  std::unique_ptr<DriveProcess> start(std::vector<std::string> extra = {},
                                      std::optional<uint64_t> descriptor_limit = std::nullopt) {
    return start_sidecar(service_, home_.path(), mnt_, extra, descriptor_limit);
  }
  std::string path(const std::string& name) const { return mnt_ + "/Photos/" + name; }

  // Writes a new file of `bytes` at /Photos/<name>; false when any step fails.
  bool write_new_file(const std::string& name, const std::string& bytes) {
    int fd = ::open(path(name).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) {
      ADD_FAILURE() << "create " << name << ": " << strerror(errno);
      return false;
    }
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    int err = errno;
    bool closed = ::close(fd) == 0;
    EXPECT_EQ(n, static_cast<ssize_t>(bytes.size())) << "write " << name << ": " << strerror(err);
    EXPECT_TRUE(closed) << "close " << name;
    return n == static_cast<ssize_t>(bytes.size()) && closed;
  }

  bool uploaded(const std::string& name) const {
    for (const auto& u : service_.uploads()) {
      if (u.filename == name) return true;
    }
    return false;
  }

  FakeAssetService service_;
  FaultyBlobServer blobs_;
  TempDir home_;
  std::string mnt_ = home_.sub("mnt");
};

// A jump a little ahead of a stream whose window is full: today each read
// waits for room only the read itself could free.
TEST_F(SlowServiceTest, ASeekALittleAheadIsReadAtOnce) {
  auto bytes = std::make_shared<const std::string>(pattern(24 * kMiB + 99, 11));
  add_faulty_file("big.bin", bytes);
  auto drive = start();
  int fd = open_direct(path("big.bin"));
  for (size_t i = 0; i < 8; ++i) timed_read(fd, *bytes, i * kPiece, kPiece);
  // The stream fills its window meanwhile.
  std::this_thread::sleep_for(milliseconds(1000));
  auto start = Clock::now();
  double worst = 0;
  for (size_t i = 0; i < 12; ++i) worst = std::max(worst, timed_read(fd, *bytes, 13 * kMiB + i * kPiece, kPiece));
  EXPECT_LT(seconds_since(start), 6.0);
  EXPECT_LT(worst, 2.5);
  ::close(fd);
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

struct SlowStreamCase {
  const char* name;
  Fault fault;  // of every request for 1 MiB or more: the stream's, never a single read's
};

class SlowStreamTest : public SlowServiceTest, public ::testing::WithParamInterface<SlowStreamCase> {};

// A stream that trickles or stalls while ranged reads are healthy: each read
// ends within a few seconds, and once the stream failed one the handle reads
// at the speed of ranged reads.
TEST_P(SlowStreamTest, EachReadEndsSoonAndTheRestGoByRange) {
  auto bytes = std::make_shared<const std::string>(pattern(12 * kMiB + 5, 12));
  add_faulty_file("slow.bin", bytes);
  blobs_.set_fault_from(GetParam().fault, static_cast<int64_t>(kMiB));
  blobs_.set_stall_time(milliseconds(120'000));
  auto drive = start();
  int fd = open_direct(path("slow.bin"));
  auto start = Clock::now();
  double worst = 0;
  for (size_t ofst = 0; ofst < 4 * kMiB; ofst += kPiece) worst = std::max(worst, timed_read(fd, *bytes, ofst, kPiece));
  // Today: hours (trickle), 5 s every second read (stall).
  EXPECT_LT(worst, 8.0);
  EXPECT_LT(seconds_since(start), 15.0);
  ::close(fd);
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, SlowStreamTest,
                         ::testing::Values(SlowStreamCase{"Trickle", Fault::kTrickle},
                                           SlowStreamCase{"StallAfterAKiB", Fault::kStallEarly}),
                         [](const auto& info) { return std::string(info.param.name); });

// 100 readers, each on a file of its own, read the first 2 MiB, wait for one
// another (their streams idle meanwhile), then read on to the end.
TEST_F(SlowServiceTest, AHundredReadersAtOnceNeverWaitForOneAnother) {
  constexpr int kReaders = 100;
  auto bytes = std::make_shared<const std::string>(pattern(10 * kMiB + 5, 13));
  for (int i = 0; i < kReaders; ++i) add_faulty_file("r" + std::to_string(i) + ".bin", bytes);
  auto drive = start();

  std::mutex mu;
  std::condition_variable cv;
  int at_barrier = 0;
  std::atomic<int64_t> worst_ms{0};
  auto start = Clock::now();
  double to_barrier = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      int fd = open_direct(path("r" + std::to_string(i) + ".bin"));
      if (fd < 0) return;
      auto read_to = [&](size_t from, size_t to) {
        for (size_t ofst = from; ofst < to; ofst += kPiece) {
          auto ms = static_cast<int64_t>(timed_read(fd, *bytes, ofst, kPiece) * 1000);
          int64_t seen = worst_ms.load();
          while (ms > seen && !worst_ms.compare_exchange_weak(seen, ms)) {
          }
        }
      };
      read_to(0, 2 * kMiB);
      {
        std::unique_lock lock(mu);
        if (++at_barrier == kReaders) {
          to_barrier = seconds_since(start);
          cv.notify_all();
        }
        cv.wait_for(lock, std::chrono::seconds(120), [&] { return at_barrier == kReaders; });
      }
      read_to(2 * kMiB, bytes->size() + kPiece);
      ::close(fd);
    });
  }
  for (auto& t : readers) t.join();
  // Today: readers whose stream waits behind 64 others wait 5 s on each read.
  EXPECT_LT(to_barrier, 20.0);
  EXPECT_LT(worst_ms.load(), 4000);
  EXPECT_LT(seconds_since(start), 60.0);
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

// 70 files read a little and kept open (their streams idle): every read of
// them and of another file, and a new file's upload, go on at once.
TEST_F(SlowServiceTest, UploadsAndReadsGoOnBesideIdleStreams) {
  constexpr int kIdle = 70;
  auto bytes = std::make_shared<const std::string>(pattern(10 * kMiB + 5, 14));
  for (int i = 0; i <= kIdle; ++i) add_faulty_file("f" + std::to_string(i) + ".bin", bytes);
  auto drive = start();
  auto start = Clock::now();
  double worst = 0;
  std::vector<int> open_fds;
  for (int i = 0; i < kIdle; ++i) {
    int fd = open_direct(path("f" + std::to_string(i) + ".bin"));
    ASSERT_GE(fd, 0);
    for (size_t ofst = 0; ofst < 512 * kKiB; ofst += kPiece) worst = std::max(worst, timed_read(fd, *bytes, ofst, kPiece));
    open_fds.push_back(fd);
  }
  ASSERT_TRUE(write_new_file("new.txt", "fresh bytes"));
  int other = open_direct(path("f" + std::to_string(kIdle) + ".bin"));
  for (size_t ofst = 0; ofst < 2 * kMiB; ofst += kPiece) worst = std::max(worst, timed_read(other, *bytes, ofst, kPiece));
  ::close(other);
  EXPECT_TRUE(wait_until([&] { return uploaded("new.txt"); }, 5.0));
  // Today: reads wait 5 s for streams queued behind idle ones, and the
  // upload waits for an idle stream to give its thread back.
  EXPECT_LT(worst, 4.0);
  EXPECT_LT(seconds_since(start), 12.0);
  for (int fd : open_fds) ::close(fd);
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

class StalledPrefetchTest : public SlowServiceTest, public ::testing::WithParamInterface<SlowStreamCase> {};

// With an asset cache, 70 prefetches whose downloads stall or trickle: a new
// file still goes up at once.
TEST_P(StalledPrefetchTest, ANewFileGoesUpAtOnce) {
  constexpr int kStalled = 70;
  auto bytes = std::make_shared<const std::string>(pattern(64 * kKiB, 15));
  for (int i = 0; i < kStalled; ++i) add_faulty_file("p" + std::to_string(i) + ".bin", bytes);
  blobs_.set_fault_from(GetParam().fault, static_cast<int64_t>(bytes->size()));  // whole downloads only
  blobs_.set_stall_time(milliseconds(120'000));
  blobs_.set_trickle_interval(milliseconds(500));
  auto drive = start({"--cache-dir", home_.sub("cache")});
  for (int i = 0; i < kStalled; ++i) {
    int fd = ::open(path("p" + std::to_string(i) + ".bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);  // the prefetch goes on
  }
  // Every download has begun (today only 64 of them can).
  ASSERT_TRUE(wait_until([&] { return blobs_.open_connections() >= 60; }));
  ASSERT_TRUE(write_new_file("new.txt", "fresh bytes"));
  // Today: 63 s behind stalled downloads, never behind trickling ones.
  EXPECT_TRUE(wait_until([&] { return uploaded("new.txt"); }, 5.0));
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, StalledPrefetchTest,
                         ::testing::Values(SlowStreamCase{"Trickle", Fault::kTrickle},
                                           SlowStreamCase{"StallAfterAKiB", Fault::kStallEarly}),
                         [](const auto& info) { return std::string(info.param.name); });

// Under a hard limit of 1,024 descriptors and a service that takes 0.5 s per
// upload, 1,500 new files written one after another all succeed and all
// arrive.
TEST_F(SlowServiceTest, ABurstOfNewFilesUnderALowDescriptorLimit) {
  constexpr int kFiles = 1500;
  service_.set_delay("/api/dam/drive/upload", milliseconds(500));
  auto drive = start({}, 1024);
  int written = 0;
  for (int i = 0; i < kFiles; ++i) {
    if (!write_new_file("n" + std::to_string(i) + ".txt", "content " + std::to_string(i))) break;  // today: from 826 on
    ++written;
  }
  EXPECT_EQ(written, kFiles);
  EXPECT_TRUE(wait_until([&] { return service_.uploads().size() >= static_cast<size_t>(written); }, 120));
  auto ups = service_.uploads();
  EXPECT_EQ(ups.size(), static_cast<size_t>(written));
  for (const auto& u : ups) EXPECT_EQ(u.data, "content " + u.filename.substr(1, u.filename.size() - 5));
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

// Under the same limit, 1,100 cached assets held open (each read once) do not
// keep a new file from being written.
TEST_F(SlowServiceTest, ManyCachedFilesHeldOpenUnderALowDescriptorLimit) {
  constexpr int kHeld = 1100;
  raise_own_descriptor_limit();
  const std::string cache = home_.sub("cache");
  ASSERT_TRUE(std::filesystem::create_directories(cache));
  std::vector<Entry> entries;
  for (int i = 0; i < kHeld; ++i) {
    Entry e = service_.add_file("/Photos/c" + std::to_string(i) + ".txt", "cached " + std::to_string(i));
    qm::testing::write_file(cache + "/" + e.asset_id, "cached " + std::to_string(i));
    entries.push_back(e);
  }
  auto drive = start({"--cache-dir", cache}, 1024);
  std::vector<int> fds;
  for (const Entry& e : entries) {
    int fd = open_direct(path(e.name));
    ASSERT_GE(fd, 0);
    std::string want = "cached " + e.name.substr(1, e.name.size() - 5);
    timed_read(fd, want, 0, 4096);
    fds.push_back(fd);
  }
  EXPECT_TRUE(write_new_file("new.txt", "fresh bytes"));  // today: EIO
  EXPECT_TRUE(wait_until([&] { return uploaded("new.txt"); }));
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(drive->unmount_and_wait(), 0) << drive->err();
}

// The service serves an object 7 bytes longer than listed, part way through a
// read: every later read of it fails, through the stream and by range alike.
TEST_F(SlowServiceTest, AnObjectThatChangedSizeReadsAsAnError) {
  const std::string old_bytes = pattern(2 * kMiB, 16);
  Entry e = service_.add_file("/Photos/changing.bin", old_bytes);
  auto drive = start();
  int fd = open_direct(path("changing.bin"));
  timed_read(fd, old_bytes, 0, kPiece);
  service_.set_blob(e.asset_id, pattern(2 * kMiB + 7, 17));
  std::string buf(kPiece, '\0');
  for (size_t ofst = kPiece; ofst < 2 * kMiB; ofst += kPiece) {
    ssize_t n = ::pread(fd, buf.data(), kPiece, static_cast<off_t>(ofst));
    EXPECT_EQ(n, -1) << "at " << ofst;
    EXPECT_EQ(errno, EIO) << "at " << ofst;
  }
  // A fresh handle's first read (a single ranged read) too.
  int again = open_direct(path("changing.bin"));
  EXPECT_EQ(::pread(again, buf.data(), kPiece, 0), -1);
  EXPECT_EQ(errno, EIO);
  ::close(again);
  ::close(fd);
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

}  // namespace
}  // namespace tessivault::testing
