// Reads through the mounted drive where a file read front to back is served
// from one ranged GET kept streaming ahead of the reads: every span is the
// asset's own bytes wherever a read starts and ends against the stream (inside
// what arrived, past it, behind it, past the end of the file), with two
// handles on one file, and when the asset cache's copy appears part way. And
// a new file far larger than any buffer of the drive arrives byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "sidecar/tessivault-drive/testing/fake_asset_service.h"
#include "sidecar/tessivault-drive/testing/fuse_mount.h"
#include "tests/drive_mount/drive_process.h"
#include "tests/drive_mount/test_data.h"

namespace tessivault::testing {
namespace {

constexpr size_t kMiB = 1 << 20;
// Well past the memory a stream keeps ahead of its reader.
constexpr size_t kSize = 20 * kMiB + 12345;

class StreamedReadTest : public ::testing::Test {
 protected:
  StreamedReadTest() {
    service_.add_folder("/Photos");
    bytes_ = pattern(kSize, 7);
    big_ = service_.add_file("/Photos/big.bin", bytes_);
  }

  std::unique_ptr<DriveProcess> start(std::vector<std::string> extra = {}) {
    return start_sidecar(service_, home_.path(), mnt_, extra);
  }

  // Opens the file for reads that reach the drive as they are made (no page
  // cache in between), so each read's start and end are the test's own.
  int open_direct() {
    int fd = ::open((mnt_ + "/Photos/big.bin").c_str(), O_RDONLY | O_DIRECT);
    EXPECT_GE(fd, 0) << strerror(errno);
    return fd;
  }

  // Reads `len` bytes at `ofst` and checks them against the asset (fewer only
  // at its end).
  void expect_read(int fd, size_t ofst, size_t len) {
    std::string buf(len, '\0');
    ssize_t n = ::pread(fd, buf.data(), len, static_cast<off_t>(ofst));
    size_t want = ofst >= kSize ? 0 : std::min(len, kSize - ofst);
    ASSERT_EQ(n, static_cast<ssize_t>(want)) << "at " << ofst;
    EXPECT_TRUE(buf.substr(0, want) == bytes_.substr(std::min(ofst, kSize), want)) << "at " << ofst;
  }

  size_t blob_requests() const { return service_.requests_to("/blob/" + big_.asset_id).size(); }

  FakeAssetService service_;
  TempDir home_;
  std::string mnt_ = home_.sub("mnt");
  std::string bytes_;
  Entry big_;
};

TEST_F(StreamedReadTest, FrontToBackInOddPiecesToPastTheEnd) {
  auto drive = start();
  int fd = open_direct();
  // Pieces of an odd size: reads start inside what the stream has received
  // and end past it, and cross its window again and again.
  const size_t piece = 300001;
  size_t reads = 0;
  for (size_t ofst = 0; ofst < kSize; ofst += piece, ++reads) expect_read(fd, ofst, piece);
  expect_read(fd, kSize, piece);      // at the end: nothing
  expect_read(fd, kSize - 10, 4096);  // across the end: the last bytes
  ::close(fd);
  // The reads were served by a few streaming GETs, not one request each.
  EXPECT_LT(blob_requests(), reads / 4) << reads << " reads";
  // Every GET was a range, and none carried the token.
  for (const auto& r : service_.requests_to("/blob/" + big_.asset_id)) {
    EXPECT_EQ(r.header("Range").rfind("bytes=", 0), 0u);
    EXPECT_FALSE(r.has_header("Authorization"));
  }
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

TEST_F(StreamedReadTest, BackwardSeeksAndTwoHandlesOnOneFile) {
  auto drive = start();
  int a = open_direct();
  int b = open_direct();
  const size_t piece = 128 * 1024 + 3;
  size_t at_a = 0, at_b = 12 * kMiB;
  // Both front to back, interleaved, each from its own place.
  for (int i = 0; i < 40; ++i) {
    expect_read(a, at_a, piece);
    expect_read(b, at_b, piece);
    at_a += piece;
    at_b += piece;
  }
  // Back on one handle: a little (behind the stream's window) and to the start.
  expect_read(a, at_a - 3 * kMiB, piece);
  expect_read(a, at_a - 3 * kMiB + piece, piece);
  expect_read(a, 0, piece);
  expect_read(a, piece, piece);
  // Far ahead on the other, then on front to back from there.
  expect_read(b, 19 * kMiB, piece);
  for (size_t ofst = 19 * kMiB + piece; ofst < kSize; ofst += piece) expect_read(b, ofst, piece);
  // And the first one on from where it went back to.
  for (size_t ofst = 2 * piece; ofst < 4 * kMiB; ofst += piece) expect_read(a, ofst, piece);
  ::close(a);
  ::close(b);
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

TEST_F(StreamedReadTest, ThePrefetchedCopyTakesOverPartWay) {
  std::string cache = home_.sub("cache");
  // Something in the copy's place keeps the first open's prefetch from
  // running: the first reads come by range.
  std::filesystem::create_directories(cache + "/" + big_.asset_id);
  auto drive = start({"--cache-dir", cache});
  int fd = open_direct();
  const size_t piece = 256 * 1024 + 1;
  size_t ofst = 0;
  for (; ofst < 5 * kMiB; ofst += piece) expect_read(fd, ofst, piece);

  // The way cleared, a second open prefetches the asset while the first
  // handle's stream runs.
  std::filesystem::remove(cache + "/" + big_.asset_id);
  int other = ::open((mnt_ + "/Photos/big.bin").c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(wait_until([&] { return read_whole(cache + "/" + big_.asset_id) == bytes_; }));
  ::close(other);

  // The first handle reads on: from the copy now, and right all the way.
  const size_t before = blob_requests();
  for (; ofst < kSize; ofst += piece) expect_read(fd, ofst, piece);
  expect_read(fd, kSize - 1, piece);
  ::close(fd);
  // A fresh open through the page cache, read whole and mapped, sees the same.
  EXPECT_TRUE(read_whole(mnt_ + "/Photos/big.bin") == bytes_);
  int mapped = ::open((mnt_ + "/Photos/big.bin").c_str(), O_RDONLY);
  ASSERT_GE(mapped, 0);
  void* p = ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, mapped, 0);
  ASSERT_NE(p, MAP_FAILED) << strerror(errno);
  EXPECT_TRUE(std::string_view(static_cast<const char*>(p), kSize) == bytes_);
  ::munmap(p, kSize);
  ::close(mapped);
  EXPECT_EQ(blob_requests(), before);  // nothing more asked of the service
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

TEST_F(StreamedReadTest, AServerThatIgnoresRangesIsAskedOncePerReadAsBefore) {
  service_.set_blob_mode(BlobMode::kIgnoreRanges);
  auto drive = start();
  int fd = open_direct();
  const size_t piece = 64 * 1024 + 5;
  size_t reads = 0;
  for (size_t ofst = 0; ofst < 8 * piece; ofst += piece, ++reads) expect_read(fd, ofst, piece);
  ::close(fd);
  // The first refused stream is the last: every other read is its own ranged GET.
  EXPECT_LE(blob_requests(), reads + 1);
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

TEST(LargeNewFileTest, ArrivesByteForByte) {
  FakeAssetService service;
  service.add_folder("/Photos");
  TempDir home;
  std::string mnt = home.sub("mnt");
  auto drive = start_sidecar(service, home.path(), mnt);

  // Larger than the upload's send buffer and the file system's requests many
  // times over, written out of order: a hole that stays zero, a part written
  // twice, and a cut.
  std::string want = pattern(24 * kMiB + 777, 3);
  int fd = ::open((mnt + "/Photos/large.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  const size_t hole = 5 * kMiB, hole_end = 6 * kMiB + 99;
  ASSERT_EQ(::pwrite(fd, want.data() + hole_end, want.size() - hole_end, hole_end),
            static_cast<ssize_t>(want.size() - hole_end));
  ASSERT_EQ(::pwrite(fd, std::string(kMiB, 'x').data(), kMiB, 0), static_cast<ssize_t>(kMiB));
  ASSERT_EQ(::pwrite(fd, want.data(), hole, 0), static_cast<ssize_t>(hole));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(want.size() + 5000)), 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(want.size())), 0);
  ASSERT_EQ(::close(fd), 0);
  want.replace(hole, hole_end - hole, hole_end - hole, '\0');

  ASSERT_TRUE(wait_until([&] { return !service.uploads().empty(); }));
  auto up = service.uploads()[0];
  EXPECT_EQ(up.filename, "large.bin");
  EXPECT_EQ(up.dir, "/Photos");
  ASSERT_EQ(up.data.size(), want.size());
  EXPECT_TRUE(up.data == want);
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

}  // namespace
}  // namespace tessivault::testing
