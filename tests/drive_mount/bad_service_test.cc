// The drive mounted for real against a download server that answers badly on
// purpose: every read through the mount gives the right bytes or fails with
// EIO, never wrong bytes and never a file cut short, and the asset cache
// keeps only whole, right copies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "sidecar/tessivault-drive/testing/fake_asset_service.h"
#include "sidecar/tessivault-drive/testing/faulty_blob_server.h"
#include "sidecar/tessivault-drive/testing/fuse_mount.h"
#include "tests/drive_mount/drive_process.h"
#include "tests/drive_mount/test_data.h"

namespace tessivault::testing {
namespace {

using std::chrono::steady_clock;

// The range client's overall limit per request.
constexpr auto kClientLimit = std::chrono::seconds(30);

// What one whole read of a file through the mount gave.
struct ReadOutcome {
  std::string bytes;  // everything read before the end or the error
  int error = 0;      // errno of the failing call, 0 when the file was read to its end
  steady_clock::duration longest_call{};  // the slowest single open or read
};

ReadOutcome read_through(const std::string& path, size_t chunk = 64 * 1024) {
  ReadOutcome out;
  auto timed = [&](auto call) {
    auto start = steady_clock::now();
    auto rc = call();
    out.longest_call = std::max(out.longest_call, steady_clock::now() - start);
    return rc;
  };
  int fd = timed([&] { return open(path.c_str(), O_RDONLY); });
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  std::string buf(chunk, '\0');
  for (;;) {
    ssize_t n = timed([&] { return read(fd, buf.data(), buf.size()); });
    if (n < 0) {
      out.error = errno;
      break;
    }
    if (n == 0) break;
    out.bytes.append(buf.data(), static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

class BadServiceTest : public ::testing::Test {
 protected:
  // Adds the file `folder`/`name` (the folder is made when missing) whose
  // bytes come from the faulty server; the listing gives their size.
  Entry add_asset(const std::string& folder, const std::string& name, std::string bytes) {
    Entry e;
    e.name = name;
    e.size = static_cast<int64_t>(bytes.size());
    e.mtime = 1700000000;
    e.asset_id = "bad-" + std::to_string(next_id_++);
    e.cdn_url = blobs_.add_blob(e.asset_id, std::move(bytes));
    service_.add_entry(folder, e);
    return e;
  }

  std::unique_ptr<DriveProcess> start(std::vector<std::string> extra = {}) {
    return start_sidecar(service_, home_.path(), mnt_, extra);
  }

  // Whole downloads (no range asked) of `e` answered so far.
  size_t whole_downloads(const Entry& e) const {
    auto served = blobs_.served();
    return std::count_if(served.begin(), served.end(),
                         [&](const ServedRequest& r) { return r.id == e.asset_id && r.range.empty(); });
  }

  FaultyBlobServer blobs_;
  FakeAssetService service_;
  TempDir home_;
  std::string mnt_ = home_.sub("mnt/drive");
  std::string cache_ = home_.sub("cache");
  int next_id_ = 1;
};

TEST_F(BadServiceTest, AShortRangeAnswerFailsTheReadInsteadOfEndingTheFile) {
  const std::string bytes = pattern(4095, 1);
  Entry e = add_asset("/Docs", "f.bin", bytes);
  auto drive = start();
  const std::string path = mnt_ + "/Docs/f.bin";
  // A 206 with a right Content-Range for fewer bytes; and one whose body ends
  // with its connection before all the bytes came.
  for (Fault fault : {Fault::kShortAnswer, Fault::kUntilClose}) {
    SCOPED_TRACE(static_cast<int>(fault));
    blobs_.set_faults({fault});
    ReadOutcome got = read_through(path);
    EXPECT_EQ(got.error, EIO);
    EXPECT_EQ(got.bytes, bytes.substr(0, got.bytes.size()));
    auto cat = qm::run_process("cat", {path});
    ASSERT_TRUE(cat.ok());
    EXPECT_FALSE(cat->status.success()) << cat->out.size() << " bytes";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4095);  // the file is never taken to end early
  }
  blobs_.set_faults({});
  EXPECT_EQ(read_through(path).bytes, bytes);
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

TEST_F(BadServiceTest, APartialAnswerCountsOnlyWhereItSaysItStarts) {
  const std::string bytes = pattern(300000, 2);
  Entry e = add_asset("/Docs", "f.bin", bytes);
  auto drive = start();
  const std::string path = mnt_ + "/Docs/f.bin";
  struct Case {
    Fault fault;
    bool right;  // the bytes come; else EIO
  } cases[] = {
      {Fault::kNoContentRange, false},
      {Fault::kWrongContentRange, false},
      {Fault::kWholeObject, true},  // a server that ignores ranges: the bytes from the offset
      {Fault::kNone, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    blobs_.set_faults({c.fault});
    ReadOutcome got = read_through(path);
    if (c.right) {
      EXPECT_EQ(got.error, 0) << strerror(got.error);
      EXPECT_TRUE(got.bytes == bytes);
    } else {
      EXPECT_EQ(got.error, EIO);
      EXPECT_TRUE(got.bytes.empty());
    }
  }
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

TEST_F(BadServiceTest, AWholeDownloadThatIsNotTheWholeAssetIsNeverCached) {
  // Answers that end normally yet do not hold the asset: a body that ends
  // with its connection, a complete 200 shorter than the listed size, a 206
  // that is not the whole object.
  const Fault faults[] = {Fault::kUntilClose, Fault::kShortAnswer, Fault::kNoContentRange};
  std::vector<Entry> entries;
  for (Fault fault : faults) {
    entries.push_back(add_asset("/Docs", "f" + std::to_string(static_cast<int>(fault)) + ".bin",
                               pattern(4095, 10 + static_cast<unsigned>(fault))));
  }
  auto drive = start({"--cache-dir", cache_});
  for (size_t i = 0; i < std::size(faults); ++i) {
    const Fault fault = faults[i];
    SCOPED_TRACE(static_cast<int>(fault));
    const Entry& e = entries[i];
    const std::string bytes = pattern(4095, 10 + static_cast<unsigned>(fault));
    const std::string path = mnt_ + "/Docs/" + e.name;
    blobs_.set_faults({fault});
    (void)read_through(path);  // opening starts the download into the cache
    ASSERT_TRUE(wait_until([&] { return whole_downloads(e) == 1; }));

    // From a healthy server the next open downloads it again (the bad copy
    // was dropped), and the copy that stays is right.
    blobs_.set_faults({});
    ASSERT_TRUE(wait_until([&] {
      (void)read_through(path);
      return whole_downloads(e) >= 2;
    }));
    ASSERT_TRUE(wait_until([&] { return read_whole(cache_ + "/" + e.asset_id) == bytes; }));
    EXPECT_TRUE(read_through(path).bytes == bytes);
  }
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

class ManyReadersTest : public BadServiceTest {
 protected:
  // 16 readers over a few hundred files while a share of the answers go
  // wrong in every way the server knows, with stat calls beside them; then
  // the same reads from a healthy server. `cached`: with the asset cache, so
  // whole downloads go wrong too.
  void Run(bool cached);
};

void ManyReadersTest::Run(bool cached) {
  constexpr int kFiles = 300;
  constexpr int kReaders = 16;
  struct File {
    std::string path;
    std::string bytes;
    std::string asset_id;
  };
  std::vector<File> files;
  for (int i = 0; i < kFiles; ++i) {
    // Small files, files of a few reads and files of many.
    size_t size = i % 3 == 0   ? 1 + (i * 37) % 5000
                  : i % 3 == 1 ? 20000 + (i * 997) % 60000
                               : 150000 + (i * 7919) % 250000;
    std::string folder = "/F" + std::to_string(i % 4);
    File f;
    f.bytes = pattern(size, 100 + static_cast<unsigned>(i));
    Entry e = add_asset(folder, "file-" + std::to_string(i) + ".bin", f.bytes);
    f.path = mnt_ + folder + "/" + e.name;
    f.asset_id = e.asset_id;
    files.push_back(std::move(f));
  }
  std::vector<Fault> cycle(40, Fault::kNone);
  const Fault faults[] = {Fault::kServerError,   Fault::kShortAnswer,       Fault::kCutOff,
                          Fault::kUntilClose,    Fault::kNoContentRange,    Fault::kWrongContentRange,
                          Fault::kWholeObject,   Fault::kStall,             Fault::kSlow};
  for (size_t k = 0; k < std::size(faults); ++k) cycle[k * 4 + 1] = faults[k];
  blobs_.set_stall_time(std::chrono::milliseconds(1000));
  blobs_.set_faults(cycle);

  auto drive = cached ? start({"--cache-dir", cache_}) : start();
  std::mutex mu;
  std::vector<std::string> wrong;  // guarded by mu
  steady_clock::duration longest{};
  std::atomic<int> failed{0}, whole{0};

  // Every reader takes the next file until all are read.
  auto pass = [&](bool must_succeed) {
    std::atomic<int> next{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        for (int i; (i = next.fetch_add(1)) < kFiles;) {
          const File& f = files[static_cast<size_t>(i)];
          ReadOutcome got = read_through(f.path, r % 2 == 0 ? 64 * 1024 : 4096 + 123);
          std::lock_guard lock(mu);
          longest = std::max(longest, got.longest_call);
          if (got.bytes != f.bytes.substr(0, got.bytes.size())) {
            wrong.push_back(f.path + ": wrong bytes");
          } else if (got.error == 0 && got.bytes.size() != f.bytes.size()) {
            wrong.push_back(f.path + ": ended after " + std::to_string(got.bytes.size()) + " of " +
                            std::to_string(f.bytes.size()) + " bytes");
          } else if (got.error != 0 && (got.error != EIO || must_succeed)) {
            wrong.push_back(f.path + ": " + strerror(got.error));
          }
          (got.error == 0 ? whole : failed)++;
        }
      });
    }
    // Beside the readers: the size never shrinks to what a read gave.
    std::thread stats([&] {
      for (size_t i = 0; !done.load(); i = (i + 7) % files.size()) {
        struct stat st {};
        if (stat(files[i].path.c_str(), &st) == 0 && st.st_size != static_cast<off_t>(files[i].bytes.size())) {
          std::lock_guard lock(mu);
          wrong.push_back(files[i].path + ": stat gives " + std::to_string(st.st_size));
        }
      }
    });
    for (auto& th : readers) th.join();
    done = true;
    stats.join();
  };

  pass(false);
  EXPECT_GT(failed.load(), 0);  // the faults did reach the readers
  EXPECT_GT(whole.load(), 0);
  blobs_.set_faults({});
  pass(true);
  if (cached) {
    // Every copy in the cache is the asset's own bytes; and read once more,
    // now mostly from those copies, every file is whole and right.
    for (const File& f : files) {
      std::string copy = cache_ + "/" + f.asset_id;
      if (std::filesystem::exists(copy)) {
        EXPECT_TRUE(read_whole(copy) == f.bytes) << copy;
      }
    }
    pass(true);
  }
  std::lock_guard lock(mu);
  for (size_t i = 0; i < std::min<size_t>(wrong.size(), 20); ++i) ADD_FAILURE() << wrong[i];
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong reads";
  EXPECT_LT(longest, kClientLimit);  // a stall ends within the client's limit
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

TEST_F(ManyReadersTest, ParallelReadersGetTheRightBytesOrEio) { Run(false); }

TEST_F(ManyReadersTest, ParallelReadersWithTheAssetCacheGetTheRightBytesOrEio) { Run(true); }

}  // namespace
}  // namespace tessivault::testing
