// Listings, lookup and attributes of OrvelFS against an in-memory client,
// with a hand-driven clock for the listing cache.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "sidecar/tessivault-drive/fs/fs.h"
#include "sidecar/tessivault-drive/testing/fake_client.h"

namespace tessivault {
namespace {

using namespace std::chrono_literals;
using testing::FakeClient;
using testing::file_entry;
using testing::folder_entry;

constexpr int64_t kGiB = 1024LL * 1024 * 1024;

// Flattens a timespec to nanoseconds so times compare as one integer; an all-zero timespec gives
// 0, which the readdir test uses to check that no time is set.
int64_t nanos(const struct timespec& ts) { return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec; }
// Reads the same system clock as getattr's wall time, so values taken before and after a call
// bracket the times it stamps.
int64_t wall_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The fixture lists the root and /Photos; dog.jpg is built with size 0 and a last argument of 0,
// which the test of an unknown modification time depends on.
class OrvelFSAttrsTest : public ::testing::Test {
 protected:
  OrvelFSAttrsTest() {
    client_->set_listing("/", {folder_entry("Photos"), file_entry("readme.txt", 12, "a1")});
    client_->set_listing("/Photos", {file_entry("cat.jpg", 1000, "c1"), file_entry("dog.jpg", 0, "d1", 0),
                                    folder_entry("Sub")});
  }
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  // The listing cache sees only this value, so a test ages a cached listing by adding to now_.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  // An empty cache folder means no asset cache. fs_ is declared after client_ and now_, so both
  // exist when it is built and its clock reads now_.
  std::shared_ptr<OrvelFS> fs_ = new_orvel_fs(client_, "", [this] { return now_; });
};

// A lone backslash becomes "/", which is kept, while "//" loses every trailing slash and ends as
// "". A relative "a/" gains no leading slash.
TEST(NormPathTest, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/", "/"},       {"", ""},           {"//", ""},           {"/a/", "/a"},
      {"/a//", "/a"},   {"\\a\\b", "/a/b"}, {"\\", "/"},          {"/a/b", "/a/b"},
      {"/a\\", "/a"},   {"a/", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(norm_path(c.in), c.out) << c.in;
}

// The root is answered without a listing request, so list_calls("/") stays 0.
TEST_F(OrvelFSAttrsTest, RootIsAFolderWithoutAnyRequest) {
  struct stat st {};
  ASSERT_EQ(fs_->getattr("/", &st, kNoHandle), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0755u);
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(client_->list_calls("/"), 0);
}

// cat.jpg is expected to carry mtime 1700000000 with no nanoseconds. uid and ino stay 0 because
// getattr never sets them and the caller zeroed st.
TEST_F(OrvelFSAttrsTest, AttributesOfFilesAndFolders) {
  struct stat st {};
  ASSERT_EQ(fs_->getattr("/Photos/cat.jpg", &st, kNoHandle), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
  EXPECT_EQ(st.st_size, 1000);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_ino, 0u);

  st = {};
  ASSERT_EQ(fs_->getattr("/Photos/Sub", &st, kNoHandle), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0755u);
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_EQ(st.st_nlink, 2u);

  // Backslashes and a trailing slash name the same folder.
  st = {};
  // After norm_path, "\\Photos\\" names the same folder as "/Photos".
  EXPECT_EQ(fs_->getattr("\\Photos\\", &st, kNoHandle), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0755u);
}

// dog.jpg has mtime 0, so getattr stamps the current wall time; access and change times are
// stamped now in every case.
TEST_F(OrvelFSAttrsTest, UnknownModificationTimeIsNow) {
  struct stat st {};
  int64_t before = wall_nanos();
  ASSERT_EQ(fs_->getattr("/Photos/dog.jpg", &st, kNoHandle), 0);
  int64_t after = wall_nanos();
  EXPECT_GE(nanos(st.st_mtim), before);
  EXPECT_LE(nanos(st.st_mtim), after);
  EXPECT_GE(nanos(st.st_atim), before);
  EXPECT_GE(nanos(st.st_ctim), before);
}

// /Missing has no listing in the fake client, so it is refused and gives EIO like /Broken. On any
// failure st is left untouched and its size stays 0.
TEST_F(OrvelFSAttrsTest, LookupFailures) {
  client_->set_listing("/Dup", {file_entry("a", 1, "x1"), file_entry("a", 2, "x2")});
  client_->fail_listing("/Broken");
  struct Case {
    std::string path;
    int rc;
    int64_t size;
  } cases[] = {
      {"/Photos/CAT.jpg", -ENOENT, 0},  // letter case counts
      {"/Photos/none", -ENOENT, 0},
      {"/Dup/a", 0, 1},                  // of two equal names the first is found
      {"/Broken/a", -EIO, 0},
      {"/Missing/a", -EIO, 0},           // the service refuses the listing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    EXPECT_EQ(fs_->getattr(c.path, &st, kNoHandle), c.rc);
    EXPECT_EQ(st.st_size, c.size);
  }
}

// The fetch is at t. At t+29.9s the listing is reused; at t+30.0s the age equals the TTL and
// counts as stale. The refetch restarts the age, so at t+59s the listing is 29s old and is reused.
TEST_F(OrvelFSAttrsTest, ListingIsReusedStrictlyBelowThirtySeconds) {
  struct stat st {};
  ASSERT_EQ(fs_->getattr("/Photos/cat.jpg", &st, kNoHandle), 0);
  EXPECT_EQ(client_->list_calls("/Photos"), 1);
  now_ += 29900ms;
  ASSERT_EQ(fs_->getattr("/Photos/dog.jpg", &st, kNoHandle), 0);
  EXPECT_EQ(client_->list_calls("/Photos"), 1);
  now_ += 100ms;  // exactly 30 s old: stale
  ASSERT_EQ(fs_->getattr("/Photos/cat.jpg", &st, kNoHandle), 0);
  EXPECT_EQ(client_->list_calls("/Photos"), 2);
  // The new listing counts from its own fetch.
  now_ += 29s;
  ASSERT_EQ(fs_->getattr("/Photos/cat.jpg", &st, kNoHandle), 0);
  EXPECT_EQ(client_->list_calls("/Photos"), 2);
}

// The stale listing is never served after a failed refetch. Each getattr asks again: one initial
// fetch plus two failures makes 3 calls. The next successful fetch brings in the new size of 5.
TEST_F(OrvelFSAttrsTest, FailedRefetchIsEioDespiteTheStaleListingAndIsRetried) {
  struct stat st {};
  ASSERT_EQ(fs_->getattr("/Photos/cat.jpg", &st, kNoHandle), 0);
  client_->fail_listing("/Photos");
  now_ += 30s;
  EXPECT_EQ(fs_->getattr("/Photos/cat.jpg", &st, kNoHandle), -EIO);
  EXPECT_EQ(fs_->getattr("/Photos/cat.jpg", &st, kNoHandle), -EIO);
  EXPECT_EQ(client_->list_calls("/Photos"), 3);  // failures are never cached
  client_->set_listing("/Photos", {file_entry("cat.jpg", 5, "c1")});
  ASSERT_EQ(fs_->getattr("/Photos/cat.jpg", &st, kNoHandle), 0);
  EXPECT_EQ(st.st_size, 5);
}

// Comparing pointers proves both calls share one Listing object. The trailing slash given to
// invalidate_dir is normalised, so it drops the "/Photos" entry.
TEST_F(OrvelFSAttrsTest, InvalidatedListingIsFetchedAgain) {
  auto first = fs_->list_dir("/Photos");
  ASSERT_TRUE(first.ok());
  auto again = fs_->list_dir("/Photos/");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), first->get());  // one shared list while fresh
  fs_->invalidate_dir("/Photos/");
  auto fresh = fs_->list_dir("/Photos");
  EXPECT_TRUE(fresh.ok());
  EXPECT_EQ(client_->list_calls("/Photos"), 2);
  EXPECT_EQ((*first)->entries().size(), 3u);  // an earlier list stays intact for whoever holds it
}

// Expects 5 calls: ".", "..", then the three entries in listing order. The dots are passed no
// stat, so their recorded st stays zero. Every time is zero because readdir zero-fills each stat.
TEST_F(OrvelFSAttrsTest, ReaddirListsDotsThenEntriesWithAttributesButNoTimes) {
  struct Call {
    std::string name;
    bool has_stat;
    struct stat st;
    int64_t ofst;
  };
  std::vector<Call> calls;
  FillDir fill = [&](const std::string& name, const struct stat* st, int64_t ofst) {
    Call c{name, st != nullptr, {}, ofst};
    if (st) c.st = *st;
    calls.push_back(c);
    return true;
  };
  ASSERT_EQ(fs_->readdir("/Photos", fill, 0, kNoHandle), 0);
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].name, ".");
  EXPECT_EQ(calls[1].name, "..");
  EXPECT_FALSE(calls[0].has_stat);
  EXPECT_FALSE(calls[1].has_stat);
  EXPECT_EQ(calls[2].name, "cat.jpg");
  EXPECT_EQ(calls[2].st.st_mode, S_IFREG | 0644u);
  EXPECT_EQ(calls[2].st.st_size, 1000);
  EXPECT_EQ(calls[2].st.st_nlink, 1u);
  EXPECT_EQ(calls[4].name, "Sub");
  EXPECT_EQ(calls[4].st.st_mode, S_IFDIR | 0755u);
  EXPECT_EQ(calls[4].st.st_nlink, 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.ofst, 0);
    EXPECT_EQ(nanos(c.st.st_mtim) + nanos(c.st.st_atim) + nanos(c.st.st_ctim), 0) << c.name;
  }
}

// This callback answers true for calls 1 to 3 and false for the 4th, which is dog.jpg, so readdir
// stops there and still returns 0.
TEST_F(OrvelFSAttrsTest, ReaddirStopsAtTheFirstFullAnswerAndFailsWithTheListing) {
  int calls = 0;
  FillDir full_at_fourth = [&](const std::string&, const struct stat*, int64_t) { return ++calls < 4; };
  EXPECT_EQ(fs_->readdir("/Photos", full_at_fourth, 0, kNoHandle), 0);
  EXPECT_EQ(calls, 4);

  // The dots' answers are ignored.
  calls = 0;
  // The dots' false answers are ignored, and the first entry's false answer ends the loop: 3 calls
  // in all.
  FillDir always_full = [&](const std::string&, const struct stat*, int64_t) { return ++calls, false; };
  EXPECT_EQ(fs_->readdir("/Photos", always_full, 0, kNoHandle), 0);
  EXPECT_EQ(calls, 3);

  calls = 0;
  client_->fail_listing("/Broken");
  // The listing fails before any fill, so the callback is never called.
  EXPECT_EQ(fs_->readdir("/Broken", always_full, 0, kNoHandle), -EIO);
  EXPECT_EQ(calls, 0);
}

// Worked example from the last case: the total is 12388 bytes, or 3 blocks, and the free space is
// 12388-4097 = 8291 bytes, or 2 blocks after rounding down. A used value of -1 cast to unsigned
// exceeds the total, so all is free. A quota of -5 falls back to 100 GiB. f_frsize and f_files
// stay 0 because statfs never sets them.
TEST_F(OrvelFSAttrsTest, StatfsFromTheQuota) {
  struct Case {
    int64_t quota, used;
    int64_t total, free;
  } cases[] = {
      {0, 5 * kGiB, 100 * kGiB, 95 * kGiB},
      {10 * kGiB, 12 * kGiB, 10 * kGiB, 10 * kGiB},  // over quota: all free, not zero
      {0, 0, 100 * kGiB, 100 * kGiB},                // no quota answer
      {10 * kGiB, 4 * kGiB, 10 * kGiB, 6 * kGiB},
      {10 * kGiB, -1, 10 * kGiB, 10 * kGiB},         // a negative "used" counts as larger
      {-5, 1 * kGiB, 100 * kGiB, 99 * kGiB},
      {4096 * 3 + 100, 4096 + 1, 3 * 4096 + 100, 2 * 4096 + 99},  // blocks rounded down
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.quota) + "/" + std::to_string(c.used));
    client_->set_quota(c.quota, c.used);
    struct statvfs st {};
    ASSERT_EQ(fs_->statfs("/", &st), 0);
    EXPECT_EQ(st.f_bsize, 4096u);
    EXPECT_EQ(st.f_blocks, static_cast<fsblkcnt_t>(c.total / 4096));
    EXPECT_EQ(st.f_bfree, static_cast<fsblkcnt_t>(c.free / 4096));
    EXPECT_EQ(st.f_bavail, static_cast<fsblkcnt_t>(c.free / 4096));
    EXPECT_EQ(st.f_namemax, 255u);
    EXPECT_EQ(st.f_frsize, 0u);
    EXPECT_EQ(st.f_files, 0u);
  }
}

// The failure takes precedence over the quota set just before, so statfs reports the default total
// with nothing used.
TEST_F(OrvelFSAttrsTest, StatfsWithoutAQuotaAnswerCountsItAsZeros) {
  client_->set_quota(10 * kGiB, 4 * kGiB);
  client_->fail_quota("connection refused");
  struct statvfs st {};
  ASSERT_EQ(fs_->statfs("/", &st), 0);
  EXPECT_EQ(st.f_blocks, static_cast<fsblkcnt_t>(100 * kGiB / 4096));
  EXPECT_EQ(st.f_bfree, static_cast<fsblkcnt_t>(100 * kGiB / 4096));
  EXPECT_EQ(st.f_bavail, static_cast<fsblkcnt_t>(100 * kGiB / 4096));
}

}  // namespace
}  // namespace tessivault
