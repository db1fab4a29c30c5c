/*
 * Drives whole-asset downloads through AssetReader::copy_to_file and DownloadFile, against a fake
 * asset service and a server that answers with chosen faults. Each case checks the outcome kind
 * and, where it is fixed, the exact error text. Through names() it also checks that no hidden
 * temporary file is left in the fixture's own folder. The stall and parallel cases run copies on
 * threads and free the fake service before joining.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "common/http_client.h"
#include "common/testing/files.h"
#include "common/testing/temp_dir.h"
#include "sidecar/tessivault-drive/service/asset_reader.h"
#include "sidecar/tessivault-drive/service/download_file.h"
#include "sidecar/tessivault-drive/testing/fake_asset_service.h"
#include "sidecar/tessivault-drive/testing/faulty_blob_server.h"

namespace tessivault {
namespace {

namespace fs = std::filesystem;
using testing::BlobMode;
using testing::FakeAssetService;

class DownloadTest : public ::testing::Test {
 protected:
  // Every name in the folder, hidden ones included.
  std::set<std::string> names() const {
    std::set<std::string> out;
    // directory_iterator lists hidden entries too, so a leftover ".<name>.tmp:XXXXXX" breaks the
    // set comparisons.
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename());
    return out;
  }
  static std::string slurp(const std::string& path) { return qm::testing::read_file(path).value_or(""); }

  FakeAssetService svc_;
  AssetReader reader_;
  qm::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path().string();
};

TEST_F(DownloadTest, WritesTheWholeAssetWithoutAuthorisation) {
  // 3 MiB is three kWriteSize pieces, and the 253-byte cycle does not line up with them, so a
  // piece written twice or out of place changes the bytes.
  std::string bytes(3 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
  Entry e = svc_.add_file("/Docs/big.bin", bytes);
  Entry empty = svc_.add_file("/Docs/empty", "");
  const std::string path = dir_ + "/big.bin";
  // With umask 022 a plain create would give 0644, so 0600 shows that the temporary file's mode
  // survives the move into place.
  mode_t old_mask = ::umask(022);
  DownloadOutcome r = reader_.copy_to_file(e.cdn_url, path, e.size);
  ::umask(old_mask);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(slurp(path) == bytes);
  // A copy of the user's asset is the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single request without a Range header shows the copy neither retries nor reads in ranges.
  auto reqs = svc_.requests_to("/blob/" + e.asset_id);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].has_header("Authorization"));
  EXPECT_FALSE(reqs[0].has_header("Range"));
  EXPECT_FALSE(reqs[0].has_header("Accept-Encoding"));

  // An empty asset gives an empty file.
  ASSERT_TRUE(reader_.copy_to_file(empty.cdn_url, dir_ + "/empty", empty.size).ok());
  EXPECT_TRUE(fs::exists(dir_ + "/empty"));
  EXPECT_EQ(fs::file_size(dir_ + "/empty"), 0u);
  EXPECT_EQ(names(), (std::set<std::string>{"big.bin", "empty"}));
}

// Pieces of every size around the size the file is written in arrive whole
// and in order, whatever their mix.
TEST_F(DownloadTest, PiecesOfAnySizeAreWrittenInOrder) {
  const size_t w = DownloadFile::kWriteSize;
  // The first case hits the flush boundary twice. 1 + (w - 1) = w flushes 1 byte and buffers w -
  // 1, and the next 1 flushes those; the piece of w then goes straight out after one buffered byte
  // is flushed.
  const std::vector<std::vector<size_t>> cases = {
      {1, w - 1, 1, w, 7},
      {w + 1, 3, 2 * w + 5},
      {16384, 16384, w - 32768 + 1, w - 1, 0, 4095},
      {3 * w + 12345},
  };
  int n = 0;
  for (const auto& pieces : cases) {
    const std::string path = dir_ + "/piece-" + std::to_string(n++);
    auto made = DownloadFile::create(path);
    ASSERT_TRUE(made.ok()) << made.error();
    std::string want;
    for (size_t size : pieces) {
      std::string piece(size, '\0');
      // Each byte depends on its offset in the whole stream, so a swapped or doubled piece changes
      // the file.
      for (size_t i = 0; i < size; ++i) piece[i] = static_cast<char>((want.size() + i) * 7 % 251);
      ASSERT_TRUE(made->write(piece).ok());
      want += piece;
    }
    ASSERT_TRUE(made->place().ok());
    EXPECT_TRUE(slurp(path) == want) << path;
  }
}

TEST_F(DownloadTest, AFileAlreadyThereIsNeverReplaced) {
  Entry e = svc_.add_file("/Docs/a.txt", "the service's");
  std::ofstream(dir_ + "/a.txt") << "the user's";
  DownloadOutcome r = reader_.copy_to_file(e.cdn_url, dir_ + "/a.txt", e.size);
  ASSERT_EQ(r.kind, DownloadOutcome::kFileFailed);
  EXPECT_EQ(r.file_errno, EEXIST);
  // The clash shows only at place, after the whole body has arrived, and the user's file keeps its
  // bytes.
  EXPECT_EQ(r.error, "File exists (os error 17)");
  EXPECT_EQ(slurp(dir_ + "/a.txt"), "the user's");
  EXPECT_EQ(names(), std::set<std::string>{"a.txt"});
}

TEST_F(DownloadTest, AStalledDownloadFailsAndLeavesNoFile) {
  Entry e = svc_.add_file("/Docs/big.bin", std::string(5000, 'b'));
  svc_.set_blob_mode(BlobMode::kStall);  // the first KiB, then nothing
  // A one-second stall limit lets the low-speed check end the copy quickly.
  AssetReader quick(std::chrono::seconds(1));
  std::atomic<bool> done{false};
  DownloadOutcome r;
  std::thread t([&] {
    r = quick.copy_to_file(e.cdn_url, dir_ + "/big.bin", e.size);
    done = true;
  });
  bool ended = testing::wait_until([&] { return done.load(); });
  // This runs before join whether or not the copy ended, so the thread is not left waiting on the
  // service.
  svc_.set_blob_mode(BlobMode::kHonourRanges);  // frees the service's side (and a hung download)
  t.join();
  ASSERT_TRUE(ended) << "the stalled download never ended";
  EXPECT_EQ(r.kind, DownloadOutcome::kRequestFailed);
  EXPECT_NE(r.error.find("too slow"), std::string::npos) << r.error;
  EXPECT_TRUE(names().empty());
}

TEST_F(DownloadTest, AnErrorAnswerLeavesNoFileBehind) {
  Entry e = svc_.add_file("/Docs/a.txt", "real bytes");
  svc_.set_blob_mode(BlobMode::kErrorPage);
  const std::string path = dir_ + "/a.txt";
  DownloadOutcome r = reader_.copy_to_file(e.cdn_url, path, e.size);
  EXPECT_EQ(r.kind, DownloadOutcome::kRequestFailed);
  // The status is checked before the temporary file is made, so not even a hidden file appears.
  EXPECT_EQ(r.error, "download error 403");
  EXPECT_TRUE(names().empty());

  svc_.set_blob_mode(BlobMode::kHonourRanges);
  // With a listed size of 0 the size check is off, and the status alone fails the copy.
  r = reader_.copy_to_file(svc_.base_url() + "/blob/missing", path, 0);
  EXPECT_EQ(r.kind, DownloadOutcome::kRequestFailed);
  EXPECT_EQ(r.error, "download error 404");
  EXPECT_TRUE(names().empty());

  // A file URL is never fetched; only the kind is fixed here, not the text.
  r = reader_.copy_to_file("file:///etc/hostname", path, 0);
  EXPECT_EQ(r.kind, DownloadOutcome::kRequestFailed);
  EXPECT_FALSE(fs::exists(path));
}

// Answers that end as HTTP expects yet do not hold the whole asset are
// never stored; the listed size tells a body that ends with its connection
// from the whole one.
TEST_F(DownloadTest, OnlyTheWholeAssetIsStored) {
  using testing::Fault;
  testing::FaultyBlobServer bad;
  const std::string bytes(4095, 'w');
  const std::string url = bad.add_blob("a", bytes);
  const std::string path = dir_ + "/a";
  struct Case {
    Fault fault;
    int64_t listed_size;
    DownloadOutcome::Kind kind;
    std::string error;
  } cases[] = {
      {Fault::kNone, 4095, DownloadOutcome::kDone, ""},
      {Fault::kNone, 0, DownloadOutcome::kDone, ""},  // no size listed
      {Fault::kNone, 4096, DownloadOutcome::kRequestFailed, "download has 4095 bytes, the listing says 4096"},
      {Fault::kUntilClose, 4095, DownloadOutcome::kRequestFailed, "download has 2047 bytes, the listing says 4095"},
      {Fault::kShortAnswer, 4095, DownloadOutcome::kRequestFailed, "download has 2047 bytes, the listing says 4095"},
      {Fault::kNoContentRange, 4095, DownloadOutcome::kRequestFailed, "partial answer \"\" is not the whole object"},
      {Fault::kWrongContentRange, 4095, DownloadOutcome::kRequestFailed,
       "partial answer \"bytes 7-4101/4095\" is not the whole object"},
      {Fault::kCutOff, 4095, DownloadOutcome::kRequestFailed, ""},  // the transport's text
      {Fault::kWholeObject, 4095, DownloadOutcome::kDone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    // A file placed by an earlier case would make this one fail with File exists.
    fs::remove(path);
    bad.set_faults({c.fault});
    DownloadOutcome r = reader_.copy_to_file(url, path, c.listed_size);
    EXPECT_EQ(r.kind, c.kind) << r.error;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error, c.error);
    }
    // The file exists exactly when the outcome is done.
    EXPECT_EQ(fs::exists(path), r.ok());
    if (r.ok()) {
      EXPECT_TRUE(slurp(path) == bytes);
    }
    EXPECT_EQ(names(), r.ok() ? std::set<std::string>{"a"} : std::set<std::string>{});
  }
}

TEST_F(DownloadTest, AFileThatCannotBeCreatedIsAFileFailure) {
  Entry e = svc_.add_file("/Docs/a.txt", "real bytes");
  // mkostemp fails in the missing folder, so the outcome carries ENOENT and "(os error 2)".
  DownloadOutcome r = reader_.copy_to_file(e.cdn_url, dir_ + "/no-such-folder/a.txt", e.size);
  ASSERT_EQ(r.kind, DownloadOutcome::kFileFailed);
  EXPECT_EQ(r.file_errno, ENOENT);
  EXPECT_NE(r.error.find("(os error 2)"), std::string::npos) << r.error;
}

TEST_F(DownloadTest, DownloadsRunSideBySide) {
  Entry a = svc_.add_file("/Docs/a", "aaaa");
  Entry b = svc_.add_file("/Docs/b", "bbbb");
  svc_.hold_blobs();
  DownloadOutcome ra, rb;
  std::thread ta([&] { ra = reader_.copy_to_file(a.cdn_url, dir_ + "/a", a.size); });
  std::thread tb([&] { rb = reader_.copy_to_file(b.cdn_url, dir_ + "/b", b.size); });
  // Both requests held at the service at once show that the reader runs copies side by side rather
  // than one after another.
  EXPECT_TRUE(testing::wait_until([&] { return svc_.blobs_waiting() == 2; }));
  svc_.release_blobs();
  ta.join();
  tb.join();
  ASSERT_TRUE(ra.ok()) << ra.error;
  ASSERT_TRUE(rb.ok()) << rb.error;
  EXPECT_EQ(slurp(dir_ + "/a"), "aaaa");
  EXPECT_EQ(slurp(dir_ + "/b"), "bbbb");
}

}  // namespace
}  // namespace tessivault
