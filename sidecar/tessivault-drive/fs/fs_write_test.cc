// New files in OrvelFS: `create`, `write`, `truncate`, `release` and the upload.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "sidecar/tessivault-drive/fs/fs.h"
#include "sidecar/tessivault-drive/testing/fake_asset_service.h"
#include "sidecar/tessivault-drive/testing/fake_client.h"

namespace tessivault {
namespace {

using testing::FakeClient;
using testing::file_entry;
using testing::folder_entry;

// Fixture: a FakeClient with listings for the root and three top-level folders, and an OrvelFS
// built with no cache folder and with a clock lambda that returns now_ instead of the real time,
// so a test controls the time the file system sees.
class OrvelFSWriteTest : public ::testing::Test {
 protected:
  OrvelFSWriteTest() {
    // "/All Assets" lists the same asset id (c1) as "/Photos"; the upload test below relies on
    // both folders having listings so it can count how often each is fetched again.
    client_->set_listing("/", {folder_entry("Photos"), folder_entry("All Assets"), folder_entry("Other")});
    client_->set_listing("/Photos", {file_entry("cat.jpg", 10, "c1")});
    client_->set_listing("/All Assets", {file_entry("cat.jpg", 10, "c1")});
    // An empty folder that no upload here targets, so it shows which listings are left alone after
    // an upload.
    client_->set_listing("/Other", {});
  }

  // The path is never used: write finds the buffer by handle alone through lookup_write.
  int write_at(uint64_t fh, const std::string& bytes, int64_t ofst) {
    return fs_->write("/ignored", std::span<const char>(bytes.data(), bytes.size()), ofst, fh);
  }
  // getattr by handle for a new file must report a regular file with mode 0644 and one link; the
  // returned size is the current length of the write buffer.
  int64_t size_by_handle(uint64_t fh) {
    struct stat st {};
    EXPECT_EQ(fs_->getattr("/ignored", &st, fh), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
    EXPECT_EQ(st.st_nlink, 1u);
    return st.st_size;
  }
  // The file's content as uploaded once it was released.
  std::string release_and_wait_for_upload(uint64_t fh, size_t uploads_before = 0) {
    // release takes the buffer out of writes_ and passes it to run_upload, so the upload finishes
    // on another thread; the helper polls uploads() until more than uploads_before are recorded
    // and returns "" on timeout rather than indexing past the end.
    EXPECT_EQ(fs_->release("/ignored", fh), 0);
    EXPECT_TRUE(testing::wait_until([&] { return client_->uploads().size() > uploads_before; }));
    auto uploads = client_->uploads();
    return uploads.size() > uploads_before ? uploads[uploads_before].data : "";
  }

  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  // A fixed point 1000 hours past the steady clock's epoch, handed to the file system by the
  // lambda below.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  std::shared_ptr<OrvelFS> fs_ = new_orvel_fs(client_, "", [this] { return now_; });
};

TEST_F(OrvelFSWriteTest, CreateOnlyAtTheRootOrInATopLevelFolder) {
  struct Case {
    std::string path;
    int rc;
  } cases[] = {
      {"/new.txt", 0},
      {"/Photos/new.txt", 0},
      {"/Nowhere/new.txt", 0},  // the folder is not checked
      {"/Photos/cat.jpg", 0},   // nor is the name
      {"\\Photos\\back.txt", 0},
      {"/Photos/Sub/new.txt", -EPERM},
      {"/a/b/c/new.txt", -EPERM},
  };
  // Handles come from next_fh_.fetch_add(1) + 1, starting at 1, and the -EPERM check runs before
  // the counter is touched, so the five accepted paths get handles 1 to 5 in order and rejected
  // ones get kNoHandle.
  uint64_t expected_fh = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [rc, fh] = fs_->create(c.path, 0, 0644);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(fh, rc == 0 ? expected_fh++ : kNoHandle);  // 1, 2, 3, ...
  }
}

// Eight threads each create 100 files: the atomic counter hands out exactly 1 to 800 with no
// repeats, and releasing every handle (all empty, so nothing is uploaded) does not make numbers
// reusable: the next create gets 801.
TEST_F(OrvelFSWriteTest, HandlesAreUniqueAcrossThreadsAndNeverReused) {
  std::vector<std::thread> threads;
  std::vector<std::vector<uint64_t>> got(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) got[t].push_back(fs_->create("/f" + std::to_string(i), 0, 0644).second);
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 800u);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 800u);
  for (uint64_t fh : all) EXPECT_EQ(fs_->release("/", fh), 0);  // all empty: nothing uploaded
  EXPECT_EQ(fs_->create("/again", 0, 0644).second, 801u);
}

// Trace: "hello" at 10 gives length 15 with bytes 0 to 9 zero; "AB" at 1 stays inside; truncate to
// 20 then to 12 keeps "\0AB" plus seven zeros plus "he"; "Z" at 16 extends to 17 with bytes 12 to
// 15 zero.
TEST_F(OrvelFSWriteTest, WritesFillGapsWithZerosAndTruncateResizes) {
  auto [rc, fh] = fs_->create("/Photos/new.bin", 0, 0644);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(size_by_handle(fh), 0);
  EXPECT_EQ(write_at(fh, "hello", 10), 5);
  EXPECT_EQ(size_by_handle(fh), 15);
  EXPECT_EQ(write_at(fh, "AB", 1), 2);  // inside: the length stays
  EXPECT_EQ(size_by_handle(fh), 15);
  EXPECT_EQ(fs_->truncate("/ignored", 20, fh), 0);
  EXPECT_EQ(size_by_handle(fh), 20);
  EXPECT_EQ(fs_->truncate("/ignored", 12, fh), 0);
  EXPECT_EQ(write_at(fh, "Z", 16), 1);  // what truncation cut reads as zeros again
  // The explicit length 17 is needed because the literal holds NUL bytes that would otherwise end
  // it.
  std::string expected = std::string("\0AB\0\0\0\0\0\0\0he\0\0\0\0Z", 17);
  EXPECT_EQ(release_and_wait_for_upload(fh), expected);
}

TEST_F(OrvelFSWriteTest, NewFileIsVisibleThroughItsHandleAndItsPathWhileOpen) {
  // getattr by path alone finds an open new file of that name; on failure the lambda returns the
  // error code in place of a size.
  auto size_by_path = [&](const std::string& path) -> int64_t {
    struct stat st {};
    int rc = fs_->getattr(path, &st, kNoHandle);
    if (rc != 0) return rc;
    EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
    return st.st_size;
  };
  auto [rc, fh] = fs_->create("/Photos/new.bin", 0, 0644);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(size_by_path("/Photos/new.bin"), 0);
  write_at(fh, "hello", 0);
  EXPECT_EQ(size_by_path("/Photos/new.bin"), 5);
  // Backslash and trailing slash normalise to the same folder and name as "/Photos/new.bin".
  EXPECT_EQ(size_by_path("/Photos\\new.bin/"), 5);  // normalised
  EXPECT_EQ(size_by_path("/Other/new.bin"), -ENOENT);
  struct stat st {};
  // A handle that matches no new file falls back to the path, here the listed cat.jpg with its
  // listing size of 10.
  EXPECT_EQ(fs_->getattr("/Photos/cat.jpg", &st, fh + 100), 0);  // unknown handle: by path
  EXPECT_EQ(st.st_size, 10);

  // Opened twice: the path shows the one opened last.
  auto [rc2, fh2] = fs_->create("/Photos/new.bin", 0, 0644);
  // Two write buffers now share folder and name; lookup picks the one with the largest handle, so
  // the path shows fh2's 7 bytes until fh2 is released, then fh's 5.
  ASSERT_EQ(rc2, 0);
  write_at(fh2, "second!", 0);
  EXPECT_EQ(size_by_path("/Photos/new.bin"), 7);
  EXPECT_EQ(size_by_handle(fh), 5);
  EXPECT_EQ(fs_->release("/Photos/new.bin", fh2), 0);
  EXPECT_EQ(size_by_path("/Photos/new.bin"), 5);
  EXPECT_EQ(fs_->release("/Photos/new.bin", fh), 0);
  // Released (uploading, not listed yet): gone.
  EXPECT_EQ(size_by_path("/Photos/new.bin"), -ENOENT);
  // Both buffers have left writes_ and the listing does not yet include the file, so handle and
  // path both give -ENOENT while the two uploads run.
  EXPECT_EQ(fs_->getattr("/Photos/new.bin", &st, fh), -ENOENT);
  EXPECT_TRUE(testing::wait_until([&] { return client_->uploads().size() == 2; }));
}

TEST_F(OrvelFSWriteTest, AFileMadeHereIsANewFileAgainWhenSavedOnceMore) {
  // create records the normalised path in made_, and release does not remove it, so the name stays
  // known even after this empty file is dropped.
  auto [rc, fh] = fs_->create("/Photos/n.txt", 0, 0644);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(fs_->release("/Photos/n.txt", fh), 0);  // empty: nothing uploaded
  fh = fs_->create("/Photos/n.txt", 0, 0644).second;
  write_at(fh, "a\n", 0);
  EXPECT_EQ(release_and_wait_for_upload(fh), "a\n");
  // The service lists it now.
  client_->set_listing("/Photos", {file_entry("cat.jpg", 10, "c1"), file_entry("n.txt", 2, "n1")});

  // Opened to be written from scratch: a new file of its own.
  auto [orc, ofh] = fs_->open("/Photos/n.txt", O_WRONLY | O_TRUNC);
  // Because the name was made here and the flags ask for writing with O_TRUNC, open returns a
  // handle to a fresh write buffer rather than a read handle.
  ASSERT_EQ(orc, 0);
  ASSERT_NE(ofh, kNoHandle);
  write_at(ofh, "b\n", 0);
  // uploads_before is 1, so the helper waits for the second upload and returns its bytes.
  EXPECT_EQ(release_and_wait_for_upload(ofh, 1), "b\n");
  EXPECT_EQ(client_->uploads()[1].dir, "/Photos");
  EXPECT_EQ(client_->uploads()[1].filename, "n.txt");

  // Without O_TRUNC, read-only, or a name not made here: an existing file.
  struct Case {
    std::string path;
    int flags;
  } cases[] = {{"/Photos/n.txt", O_WRONLY}, {"/Photos/n.txt", O_RDONLY | O_TRUNC},
               {"/Photos/cat.jpg", O_WRONLY | O_TRUNC}};
  // Each case opens an existing file with a read handle: writing through it is -EBADF and release
  // uploads nothing, so the upload count stays at two.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.flags));
    auto [rc, fh] = fs_->open(c.path, c.flags);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(write_at(fh, "x", 0), -EBADF);  // a handle for reading only
    EXPECT_EQ(fs_->release(c.path, fh), 0);
  }
  EXPECT_EQ(client_->uploads().size(), 2u);
}

// For handles no map knows, write answers -EBADF while truncate and release return 0; mknod
// returns 0 for any input.
TEST_F(OrvelFSWriteTest, UnknownHandles) {
  EXPECT_EQ(write_at(kNoHandle, "x", 0), -EBADF);
  EXPECT_EQ(write_at(99, "x", 0), -EBADF);
  EXPECT_EQ(fs_->truncate("/Photos/cat.jpg", 0, kNoHandle), 0);
  EXPECT_EQ(fs_->truncate("/Photos/cat.jpg", 0, 99), 0);
  EXPECT_EQ(fs_->release("/Photos/cat.jpg", kNoHandle), 0);
  EXPECT_EQ(fs_->release("/Photos/cat.jpg", 99), 0);
  EXPECT_EQ(fs_->mknod("/Photos/dev", 0644, 0), 0);
  auto [rc, fh] = fs_->create("/x", 0, 0644);
  write_at(fh, "data", 0);
  release_and_wait_for_upload(fh);
  // The released handle was erased from writes_, so this write finds no buffer and no second
  // upload starts.
  EXPECT_EQ(write_at(fh, "late", 0), -EBADF);  // a released handle is unknown
  EXPECT_EQ(client_->uploads().size(), 1u);
}

TEST_F(OrvelFSWriteTest, EmptyFilesAreNotUploaded) {
  // release returns before run_upload whenever the buffer is empty, whether it was never written
  // or was truncated back to zero.
  auto [rc1, never_written] = fs_->create("/Photos/a", 0, 0644);
  auto [rc2, truncated] = fs_->create("/Photos/b", 0, 0644);
  write_at(truncated, "content", 0);
  fs_->truncate("/", 0, truncated);
  EXPECT_EQ(fs_->release("/", never_written), 0);
  EXPECT_EQ(fs_->release("/", truncated), 0);
  // A file released after them is uploaded; the empty ones never were.
  auto [rc3, real] = fs_->create("/Photos/c", 0, 0644);
  write_at(real, "c", 0);
  release_and_wait_for_upload(real);
  auto uploads = client_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].filename, "c");
}

// After a successful upload, upload_released drops the cached listing of the file's folder and of
// "/All Assets"; the getattr loop first fills the cache so each later fetch shows up in
// list_calls.
TEST_F(OrvelFSWriteTest, UploadGoesToTheFileFolderAndDropsTwoListings) {
  struct stat st {};
  for (const char* p : {"/Photos/cat.jpg", "/All Assets/cat.jpg", "/Other/x", "/Photos"}) {
    fs_->getattr(p, &st, kNoHandle);  // fill the cache
  }
  struct Case {
    std::string path, dir, name;
  } cases[] = {{"/Photos/new.jpg", "/Photos", "new.jpg"}, {"/top.txt", "/", "top.txt"}};
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [rc, fh] = fs_->create(c.path, 0, 0644);
    write_at(fh, "bytes of " + c.name, 0);
    EXPECT_EQ(release_and_wait_for_upload(fh, n), "bytes of " + c.name);
    auto up = client_->uploads()[n++];
    EXPECT_EQ(up.dir, c.dir);
    EXPECT_EQ(up.filename, c.name);
  }
  // Within 30 seconds: the folder and "/All Assets" are fetched again once
  // the upload has finished; any other folder is not.
  ASSERT_TRUE(testing::wait_until([&] {
    fs_->getattr("/Photos/cat.jpg", &st, kNoHandle);
    return client_->list_calls("/Photos") >= 2;
  }));
  ASSERT_TRUE(testing::wait_until([&] {
    fs_->getattr("/All Assets/cat.jpg", &st, kNoHandle);
    return client_->list_calls("/All Assets") >= 2;
  }));
  // "/Other" was listed once by the fill loop and never dropped, so getattr serves it from the
  // cache.
  fs_->getattr("/Other/x", &st, kNoHandle);
  EXPECT_EQ(client_->list_calls("/Other"), 1);
}

TEST_F(OrvelFSWriteTest, UploadMessages) {
  struct stat st {};
  fs_->getattr("/Photos/cat.jpg", &st, kNoHandle);

  ::testing::internal::CaptureStderr();
  // Called directly on this thread, so stderr can be captured around the call without waiting.
  fs_->upload_released("/Photos", "ok.txt", "data");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tessivault-drive: uploaded ok.txt\n");

  // On failure upload_released prints and returns before invalidate_dir, so the "/Photos" listing
  // count must not move.
  client_->fail_uploads("upload error 413: too large");
  fs_->getattr("/Photos/cat.jpg", &st, kNoHandle);
  int calls = client_->list_calls("/Photos");
  ::testing::internal::CaptureStderr();
  fs_->upload_released("/Photos", "big.bin", "data");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tessivault-drive: upload error (big.bin): upload error 413: too large\n");
  fs_->getattr("/Photos/cat.jpg", &st, kNoHandle);
  EXPECT_EQ(client_->list_calls("/Photos"), calls);  // nothing dropped on failure
}

TEST_F(OrvelFSWriteTest, LongWritesFrontToBackKeepEveryByte) {
  // 2000 chunks of 4096 bytes, 8,192,000 in all, each appended at the current end; the reported
  // size and the uploaded bytes must match the whole concatenation.
  auto [rc, fh] = fs_->create("/big.bin", 0, 0644);
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    std::string chunk(4096, static_cast<char>('a' + i % 26));
    ASSERT_EQ(write_at(fh, chunk, static_cast<int64_t>(expected.size())), 4096);
    expected += chunk;
  }
  EXPECT_EQ(size_by_handle(fh), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(release_and_wait_for_upload(fh), expected);
}

// Against the real client and the fake service: the upload's form fields.
TEST(OrvelFSUploadTest, ReleasedFileArrivesAtTheService) {
  // Through the real API client, the service must receive the folder, name and body; getattr is
  // then polled until the refreshed "/Photos" listing includes the new file with its 13 bytes.
  testing::FakeAssetService service;
  service.add_folder("/Photos");
  auto fs = new_orvel_fs(new_api_client(service.base_url(), service.token()), "");
  auto [rc, fh] = fs->create("/Photos/new.txt", 0, 0644);
  ASSERT_EQ(rc, 0);
  std::string data = "new file body";
  ASSERT_EQ(fs->write("/Photos/new.txt", std::span<const char>(data.data(), data.size()), 0, fh), 13);
  ASSERT_EQ(fs->release("/Photos/new.txt", fh), 0);
  ASSERT_TRUE(testing::wait_until([&] { return service.uploads().size() == 1; }));
  auto up = service.uploads()[0];
  EXPECT_EQ(up.dir, "/Photos");
  EXPECT_EQ(up.filename, "new.txt");
  EXPECT_EQ(up.data, data);
  // The new file shows up once the service lists it.
  ASSERT_TRUE(testing::wait_until([&] {
    struct stat st {};
    return fs->getattr("/Photos/new.txt", &st, kNoHandle) == 0 && st.st_size == 13;
  }));
}

}  // namespace
}  // namespace tessivault
