// Opening and reading through OrvelFS: the local folder, the asset cache and
// ranged reads (in-memory client), and the prefetch (fake service over
// loopback HTTP).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/testing/files.h"
#include "sidecar/tessivault-drive/fs/fs.h"
#include "sidecar/tessivault-drive/fs/mount.h"
#include "sidecar/tessivault-drive/testing/fake_asset_service.h"
#include "sidecar/tessivault-drive/testing/fake_client.h"
#include "sidecar/tessivault-drive/testing/fuse_mount.h"

namespace tessivault {
namespace {

using testing::FakeClient;
using testing::file_entry;
using testing::folder_entry;
using testing::TempDir;
using RangeCall = FakeClient::RangeCall;

using qm::testing::write_file;

std::string read_file(const std::string& path) { return qm::testing::read_file(path).value_or(""); }

// Reads `len` bytes at `ofst`: the answer and the bytes placed.
std::pair<int, std::string> read_at(OrvelFS& fs, const std::string& path, size_t len, int64_t ofst) {
  std::string buf(len, '\xee');
  int rc = fs.read(path, std::span<char>(buf.data(), buf.size()), ofst, kNoHandle);
  return {rc, rc > 0 ? buf.substr(0, static_cast<size_t>(rc)) : ""};
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class OrvelFSReadTest : public ::testing::Test {
 protected:
  OrvelFSReadTest() {
    Entry no_url = file_entry("nourl.bin", 10, "n1");
    no_url.cdn_url.clear();
    client_->set_listing("/", {folder_entry("Photos"), file_entry("root.txt", 26, "r1")});
    client_->set_listing("/Photos", {file_entry("big.bin", 1000, "b1"), file_entry("empty.bin", 0, "e1"),
                                    file_entry("half.bin", 100, "h1"), no_url, folder_entry("Sub"),
                                    file_entry("odd.bin", 26, "../escape")});
    client_->set_blob("http://127.0.0.1:9/blob/b1", pattern(1000));
    client_->set_blob("http://127.0.0.1:9/blob/h1", pattern(100));
    client_->set_blob("http://127.0.0.1:9/blob/r1", pattern(26));
    client_->set_blob("http://127.0.0.1:9/blob/../escape", pattern(26));
  }
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  TempDir tmp_;
};

TEST_F(OrvelFSReadTest, RangedReadsAreCutAtTheSize) {
  auto fs = new_orvel_fs(client_, "");
  const std::string url = "http://127.0.0.1:9/blob/b1";
  struct Case {
    std::string path;
    size_t len;
    int64_t ofst;
    int rc;
    std::vector<RangeCall> calls;
  } cases[] = {
      {"/Photos/big.bin", 4096, 900, 100, {{url, 900, 100}}},
      {"/Photos/big.bin", 4096, 1000, 0, {}},
      {"/Photos/big.bin", 4096, 5000, 0, {}},
      {"/Photos/big.bin", 10, 0, 10, {{url, 0, 10}}},
      {"/Photos/big.bin", 1, 999, 1, {{url, 999, 1}}},
      {"/Photos/empty.bin", 4096, 0, 0, {}},  // size 0: empty without a request
      {"/Photos/nourl.bin", 10, 0, -ENOENT, {}},
      {"/Photos/Sub", 10, 0, -ENOENT, {}},
      {"/Photos/none", 10, 0, -ENOENT, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " @" + std::to_string(c.ofst));
    size_t before = client_->range_calls().size();
    auto [rc, bytes] = read_at(*fs, c.path, c.len, c.ofst);
    EXPECT_EQ(rc, c.rc);
    if (rc > 0) {
      EXPECT_EQ(bytes, pattern(1000).substr(static_cast<size_t>(c.ofst), static_cast<size_t>(rc)));
    }
    auto calls = client_->range_calls();
    EXPECT_EQ(std::vector<RangeCall>(calls.begin() + static_cast<long>(before), calls.end()), c.calls);
  }
}

TEST_F(OrvelFSReadTest, FailedRangedReadIsEioAndFailedListingToo) {
  auto fs = new_orvel_fs(client_, "");
  client_->set_listing("/Gone", {file_entry("x", 10, "missing-blob")});
  EXPECT_EQ(read_at(*fs, "/Gone/x", 10, 0).first, -EIO);
  client_->fail_listing("/Broken");
  EXPECT_EQ(read_at(*fs, "/Broken/x", 10, 0).first, -EIO);
}

TEST_F(OrvelFSReadTest, LocalCopyComesFirstAndItsOwnLengthIsTheEnd) {
  auto fs = new_orvel_fs(client_, "");
  fs->set_local_folder(tmp_.sub("local"));
  write_file(tmp_.sub("local/Photos/half.bin"), std::string(50, 'L'));
  write_file(tmp_.sub("local/root.txt"), "never read: root files have no local copy");

  EXPECT_EQ(read_at(*fs, "/Photos/half.bin", 4096, 0), std::make_pair(50, std::string(50, 'L')));
  EXPECT_EQ(read_at(*fs, "/Photos/half.bin", 4096, 40), std::make_pair(10, std::string(10, 'L')));
  EXPECT_EQ(read_at(*fs, "/Photos/half.bin", 4096, 60).first, 0);
  EXPECT_EQ(client_->range_calls().size(), 0u);
  struct stat st {};
  ASSERT_EQ(fs->getattr("/Photos/half.bin", &st, kNoHandle), 0);
  EXPECT_EQ(st.st_size, 100);  // the listing's size stays

  EXPECT_EQ(read_at(*fs, "/root.txt", 26, 0), std::make_pair(26, pattern(26)));
  EXPECT_EQ(client_->range_calls().size(), 1u);
  // No local copy: the next source.
  EXPECT_EQ(read_at(*fs, "/Photos/big.bin", 5, 0), std::make_pair(5, pattern(5)));
}

TEST_F(OrvelFSReadTest, CachedCopyIsUsedEvenAfterTheAssetChanged) {
  auto fs = new_orvel_fs(client_, tmp_.sub("cache"));
  write_file(tmp_.sub("cache/b1"), std::string(300, 'C'));  // older, shorter copy
  EXPECT_EQ(read_at(*fs, "/Photos/big.bin", 4096, 0), std::make_pair(300, std::string(300, 'C')));
  EXPECT_EQ(read_at(*fs, "/Photos/big.bin", 100, 250), std::make_pair(50, std::string(50, 'C')));
  EXPECT_EQ(read_at(*fs, "/Photos/big.bin", 100, 300).first, 0);
  EXPECT_EQ(client_->range_calls().size(), 0u);

  // A folder where the copy should be is no copy: read by range.
  std::filesystem::create_directories(tmp_.sub("cache/h1"));
  EXPECT_EQ(read_at(*fs, "/Photos/half.bin", 10, 0), std::make_pair(10, pattern(10)));
}

TEST_F(OrvelFSReadTest, AssetIdThatIsNoPlainNameNeverNamesACachedFile) {
  auto fs = new_orvel_fs(client_, tmp_.sub("cache/inner"));
  write_file(tmp_.sub("cache/escape"), "outside the cache");
  EXPECT_EQ(read_at(*fs, "/Photos/odd.bin", 26, 0), std::make_pair(26, pattern(26)));
  EXPECT_EQ(client_->range_calls().size(), 1u);
}

TEST_F(OrvelFSReadTest, ExistingFilesOpenWithAReadingHandleAndCannotBeChanged) {
  auto fs = new_orvel_fs(client_, "");
  auto [rc, fh] = fs->open("/Photos/big.bin", O_RDWR);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(fh, kNoHandle);
  EXPECT_EQ(fs->open("/Photos/none", O_RDONLY), std::make_pair(-ENOENT, kNoHandle));
  client_->fail_listing("/Broken");
  EXPECT_EQ(fs->open("/Broken/x", O_RDONLY), std::make_pair(-EIO, kNoHandle));
  // Neither by path alone nor through its handle can it be changed.
  const char data[] = "xyz";
  for (uint64_t h : {kNoHandle, fh}) {
    EXPECT_EQ(fs->write("/Photos/big.bin", std::span<const char>(data, 3), 0, h), -EBADF);
    EXPECT_EQ(fs->truncate("/Photos/big.bin", 0, h), 0);
    EXPECT_EQ(read_at(*fs, "/Photos/big.bin", 3, 0), std::make_pair(3, pattern(3)));
  }
  struct stat st {};
  ASSERT_EQ(fs->getattr("/Photos/big.bin", &st, fh), 0);
  EXPECT_EQ(st.st_size, 1000);
  EXPECT_EQ(fs->release("/Photos/big.bin", fh), 0);
  EXPECT_EQ(fs->write("/Photos/big.bin", std::span<const char>(data, 3), 0, fh), -EBADF);
}

// A FIFO (or anything else but a regular file) where a copy would be is no
// copy: through a real mount, the read goes on to the next source instead of
// waiting for a writer that never comes.
TEST(NonRegularCopiesTest, AFifoWhereACopyWouldBeIsPassedOver) {
  testing::FakeAssetService service;
  auto client = new_api_client(service.base_url(), service.token());
  TempDir tmp;
  const Entry local = service.add_file("/Photos/local.bin", pattern(5000));
  const Entry cached = service.add_file("/Photos/cached.bin", pattern(7000));
  struct Case {
    const Entry& entry;
    std::string fifo;
  } cases[] = {
      {local, tmp.sub("local/Photos/local.bin")},
      {cached, tmp.sub("cache/" + cached.asset_id)},
  };
  auto fs = new_orvel_fs(client, tmp.sub("cache"));
  fs->set_local_folder(tmp.sub("local"));
  for (const auto& c : cases) {
    std::filesystem::create_directories(std::filesystem::path(c.fifo).parent_path());
    ASSERT_EQ(mkfifo(c.fifo.c_str(), 0644), 0);
  }
  FileSystemHost host(fs.get());
  testing::InProcessMount mount(&host, tmp.sub("mnt"), drive_mount_options());
  ASSERT_TRUE(mount.up());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.name);
    std::atomic<bool> done{false};
    std::string got;
    std::thread reader([&] {
      got = read_file(tmp.sub("mnt/Photos/" + c.entry.name));
      done = true;
    });
    bool finished = testing::wait_until([&] { return done.load(); });
    // A read held by the FIFO is let go by a writer that closes at once.
    testing::wait_until([&] {
      int w = ::open(c.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
      return done.load();
    });
    reader.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(got, *service.blob(c.entry.asset_id));
  }
  EXPECT_TRUE(mount.unmount_and_join());
}

// The prefetch against the fake asset service.
class PrefetchTest : public ::testing::Test {
 protected:
  testing::FakeAssetService service_;
  std::shared_ptr<APIClient> client_ = new_api_client(service_.base_url(), service_.token());
  TempDir tmp_;
  std::string cache_ = tmp_.sub("cache");

  int blob_requests(const Entry& e) { return static_cast<int>(service_.requests_to("/blob/" + e.asset_id).size()); }

  // A file system whose prefetch of `path` has started and is held at the
  // service until release_blobs.
  std::shared_ptr<OrvelFS> open_with_held_prefetch(const std::string& path) {
    auto fs = new_orvel_fs(client_, cache_);
    service_.hold_blobs();
    EXPECT_EQ(fs->open(path, O_RDONLY).first, 0);
    EXPECT_TRUE(testing::wait_until([&] { return service_.blobs_waiting() == 1; }));
    return fs;
  }
};

TEST_F(PrefetchTest, OpenCopiesTheWholeAssetIntoTheCache) {
  std::string bytes = pattern(300000);
  Entry e = service_.add_file("/Photos/big.bin", bytes);
  auto fs = new_orvel_fs(client_, cache_);
  EXPECT_EQ(fs->open("/Photos/big.bin", O_RDONLY).first, 0);
  ASSERT_TRUE(testing::wait_until([&] { return read_file(cache_ + "/" + e.asset_id) == bytes; }));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache_), {}), 1);  // nothing left over
  EXPECT_FALSE(service_.requests_to("/blob/" + e.asset_id)[0].has_header("Authorization"));

  // Later reads come from the copy; a later open downloads nothing more.
  service_.clear_requests();
  EXPECT_EQ(read_at(*fs, "/Photos/big.bin", 100, 1000), std::make_pair(100, bytes.substr(1000, 100)));
  EXPECT_EQ(fs->open("/Photos/big.bin", O_RDONLY).first, 0);
  EXPECT_EQ(blob_requests(e), 0);
}

TEST_F(PrefetchTest, TheCacheAndItsCopiesAreTheUsersAlone) {
  Entry e = service_.add_file("/Photos/a.bin", pattern(100));
  mode_t old_mask = ::umask(022);
  auto fs = new_orvel_fs(client_, cache_ + "/inner");
  fs->prefetch(e.asset_id, e.cdn_url, e.size);  // runs on this thread
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat((cache_ + "/inner").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((cache_ + "/inner/" + e.asset_id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A cached asset whose id is another's followed by ".tmp" is no temporary
// file of that other asset's prefetch: it keeps its bytes, and the other
// asset gets its own.
TEST_F(PrefetchTest, AnAssetNamedLikeAnothersTemporaryFileIsLeftAlone) {
  Entry e = service_.add_file("/Photos/a.bin", pattern(100));
  write_file(cache_ + "/" + e.asset_id + ".tmp", "the cached copy of another asset");
  auto fs = new_orvel_fs(client_, cache_);
  fs->prefetch(e.asset_id, e.cdn_url, e.size);
  EXPECT_EQ(read_file(cache_ + "/" + e.asset_id), pattern(100));
  EXPECT_EQ(read_file(cache_ + "/" + e.asset_id + ".tmp"), "the cached copy of another asset");
}

// While an asset is being fetched, the cache holds nothing under a name an
// asset id can have.
TEST_F(PrefetchTest, ATemporaryFileNeverHasANameAnAssetCanHave) {
  Entry e = service_.add_file("/Photos/a.bin", pattern(5000));
  service_.set_blob_mode(testing::BlobMode::kStall);  // the first KiB, then nothing
  auto fs = new_orvel_fs(client_, cache_);
  EXPECT_EQ(fs->open("/Photos/a.bin", O_RDONLY).first, 0);
  std::vector<std::string> names;
  ASSERT_TRUE(testing::wait_until([&] {
    names.clear();
    for (const auto& f : std::filesystem::directory_iterator(cache_)) names.push_back(f.path().filename());
    return names.size() == 1;  // made as the answer begins
  }));
  EXPECT_FALSE(is_plain_file_name(names[0])) << names[0];
  EXPECT_EQ(names[0][0], '.') << names[0];
  // The connection breaks: nothing is left, and the next open fetches again.
  service_.set_blob_mode(testing::BlobMode::kHonourRanges);
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::is_empty(cache_); }));
  ASSERT_TRUE(testing::wait_until([&] {
    (void)fs->open("/Photos/a.bin", O_RDONLY);
    return read_file(cache_ + "/" + e.asset_id) == pattern(5000);
  }));
}

TEST_F(PrefetchTest, OneDownloadPerAssetAtATime) {
  Entry e = service_.add_file("/Photos/a.bin", pattern(5000));
  auto fs = open_with_held_prefetch("/Photos/a.bin");
  // A second prefetch of the same asset (what a second `open` starts) ends at
  // once without a request while the first is in flight.
  fs->prefetch(e.asset_id, e.cdn_url, e.size);
  EXPECT_EQ(service_.blobs_waiting(), 1);
  service_.release_blobs();
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(cache_ + "/" + e.asset_id); }));
  EXPECT_EQ(blob_requests(e), 1);
}

TEST_F(PrefetchTest, ReadDuringThePrefetchIsServedByRange) {
  Entry e = service_.add_file("/Photos/a.bin", pattern(5000));
  auto fs = open_with_held_prefetch("/Photos/a.bin");
  write_file(cache_ + "/" + e.asset_id + ".tmp", "partial garbage");  // never read
  std::thread reader([&] {
    auto [rc, bytes] = read_at(*fs, "/Photos/a.bin", 10, 20);
    EXPECT_EQ(rc, 10);
    EXPECT_EQ(bytes, pattern(5000).substr(20, 10));
  });
  // The ranged read is held like the prefetch; release both.
  ASSERT_TRUE(testing::wait_until([&] { return service_.blobs_waiting() == 2; }));
  service_.release_blobs();
  reader.join();
  ASSERT_TRUE(testing::wait_until([&] { return read_file(cache_ + "/" + e.asset_id) == pattern(5000); }));
}

TEST_F(PrefetchTest, ErrorAnswersAreNeverCached) {
  Entry e = service_.add_file("/Photos/a.bin", pattern(100));
  auto fs = new_orvel_fs(client_, cache_);
  service_.set_blob_mode(testing::BlobMode::kErrorPage);
  fs->prefetch(e.asset_id, e.cdn_url, e.size);  // runs on this thread
  EXPECT_EQ(blob_requests(e), 1);
  EXPECT_TRUE(std::filesystem::is_empty(cache_));
  // The asset id was released: the next try downloads again.
  service_.set_blob_mode(testing::BlobMode::kHonourRanges);
  fs->prefetch(e.asset_id, e.cdn_url, e.size);
  EXPECT_EQ(read_file(cache_ + "/" + e.asset_id), pattern(100));
}

TEST_F(PrefetchTest, NoPrefetchWithoutACacheAURLOrAPlainAssetId) {
  Entry plain = service_.add_file("/Photos/a.bin", pattern(100));
  Entry odd = plain;
  odd.name = "odd.bin";
  odd.asset_id = "..";
  Entry no_url = plain;
  no_url.name = "nourl.bin";
  no_url.cdn_url.clear();
  service_.add_entry("/Photos", odd);
  service_.add_entry("/Photos", no_url);

  auto uncached = new_orvel_fs(client_, "");
  EXPECT_EQ(uncached->open("/Photos/a.bin", O_RDONLY).first, 0);
  auto fs = new_orvel_fs(client_, cache_);
  EXPECT_EQ(fs->open("/Photos/odd.bin", O_RDONLY).first, 0);
  EXPECT_EQ(fs->open("/Photos/nourl.bin", O_RDONLY).first, 0);
  fs->prefetch("..", plain.cdn_url, plain.size);
  fs->prefetch("a/b", plain.cdn_url, plain.size);
  EXPECT_EQ(blob_requests(plain), 0);
  EXPECT_TRUE(std::filesystem::is_empty(cache_));
}

TEST_F(PrefetchTest, SomethingAlreadyAtTheCachePathStopsThePrefetch) {
  Entry e = service_.add_file("/Photos/a.bin", pattern(100));
  auto fs = new_orvel_fs(client_, cache_);
  write_file(cache_ + "/" + e.asset_id, "old");
  fs->prefetch(e.asset_id, e.cdn_url, e.size);
  EXPECT_EQ(blob_requests(e), 0);
  EXPECT_EQ(read_file(cache_ + "/" + e.asset_id), "old");
}

}  // namespace
}  // namespace tessivault
