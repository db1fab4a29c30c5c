// New files in OrvelFS: Create, Write, Truncate, Release and the upload.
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
using testing::FileEntry;
using testing::FolderEntry;

class OrvelFSWriteTest : public ::testing::Test {
 protected:
  OrvelFSWriteTest() {
    client_->SetListing("/", {FolderEntry("Photos"), FolderEntry("All Assets"), FolderEntry("Other")});
    client_->SetListing("/Photos", {FileEntry("cat.jpg", 10, "c1")});
    client_->SetListing("/All Assets", {FileEntry("cat.jpg", 10, "c1")});
    client_->SetListing("/Other", {});
  }

  int WriteAt(uint64_t fh, const std::string& bytes, int64_t ofst) {
    return fs_->Write("/ignored", std::span<const char>(bytes.data(), bytes.size()), ofst, fh);
  }
  int64_t SizeByHandle(uint64_t fh) {
    struct stat st {};
    EXPECT_EQ(fs_->Getattr("/ignored", &st, fh), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
    EXPECT_EQ(st.st_nlink, 1u);
    return st.st_size;
  }
  // The file's content as uploaded once it was released.
  std::string ReleaseAndWaitForUpload(uint64_t fh, size_t uploads_before = 0) {
    EXPECT_EQ(fs_->Release("/ignored", fh), 0);
    EXPECT_TRUE(testing::WaitUntil([&] { return client_->Uploads().size() > uploads_before; }));
    auto uploads = client_->Uploads();
    return uploads.size() > uploads_before ? uploads[uploads_before].data : "";
  }

  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  std::shared_ptr<OrvelFS> fs_ = NewOrvelFS(client_, "", [this] { return now_; });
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
  uint64_t expected_fh = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [rc, fh] = fs_->Create(c.path, 0, 0644);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(fh, rc == 0 ? expected_fh++ : kNoHandle);  // 1, 2, 3, ...
  }
}

TEST_F(OrvelFSWriteTest, HandlesAreUniqueAcrossThreadsAndNeverReused) {
  std::vector<std::thread> threads;
  std::vector<std::vector<uint64_t>> got(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) got[t].push_back(fs_->Create("/f" + std::to_string(i), 0, 0644).second);
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 800u);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 800u);
  for (uint64_t fh : all) EXPECT_EQ(fs_->Release("/", fh), 0);  // all empty: nothing uploaded
  EXPECT_EQ(fs_->Create("/again", 0, 0644).second, 801u);
}

TEST_F(OrvelFSWriteTest, WritesFillGapsWithZerosAndTruncateResizes) {
  auto [rc, fh] = fs_->Create("/Photos/new.bin", 0, 0644);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(SizeByHandle(fh), 0);
  EXPECT_EQ(WriteAt(fh, "hello", 10), 5);
  EXPECT_EQ(SizeByHandle(fh), 15);
  EXPECT_EQ(WriteAt(fh, "AB", 1), 2);  // inside: the length stays
  EXPECT_EQ(SizeByHandle(fh), 15);
  EXPECT_EQ(fs_->Truncate("/ignored", 20, fh), 0);
  EXPECT_EQ(SizeByHandle(fh), 20);
  EXPECT_EQ(fs_->Truncate("/ignored", 12, fh), 0);
  EXPECT_EQ(WriteAt(fh, "Z", 16), 1);  // what truncation cut reads as zeros again
  std::string expected = std::string("\0AB\0\0\0\0\0\0\0he\0\0\0\0Z", 17);
  EXPECT_EQ(ReleaseAndWaitForUpload(fh), expected);
}

TEST_F(OrvelFSWriteTest, NewFileIsVisibleThroughItsHandleAndItsPathWhileOpen) {
  auto size_by_path = [&](const std::string& path) -> int64_t {
    struct stat st {};
    int rc = fs_->Getattr(path, &st, kNoHandle);
    if (rc != 0) return rc;
    EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
    return st.st_size;
  };
  auto [rc, fh] = fs_->Create("/Photos/new.bin", 0, 0644);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(size_by_path("/Photos/new.bin"), 0);
  WriteAt(fh, "hello", 0);
  EXPECT_EQ(size_by_path("/Photos/new.bin"), 5);
  EXPECT_EQ(size_by_path("/Photos\\new.bin/"), 5);  // normalised
  EXPECT_EQ(size_by_path("/Other/new.bin"), -ENOENT);
  struct stat st {};
  EXPECT_EQ(fs_->Getattr("/Photos/cat.jpg", &st, fh + 100), 0);  // unknown handle: by path
  EXPECT_EQ(st.st_size, 10);

  // Opened twice: the path shows the one opened last.
  auto [rc2, fh2] = fs_->Create("/Photos/new.bin", 0, 0644);
  ASSERT_EQ(rc2, 0);
  WriteAt(fh2, "second!", 0);
  EXPECT_EQ(size_by_path("/Photos/new.bin"), 7);
  EXPECT_EQ(SizeByHandle(fh), 5);
  EXPECT_EQ(fs_->Release("/Photos/new.bin", fh2), 0);
  EXPECT_EQ(size_by_path("/Photos/new.bin"), 5);
  EXPECT_EQ(fs_->Release("/Photos/new.bin", fh), 0);
  // Released (uploading, not listed yet): gone.
  EXPECT_EQ(size_by_path("/Photos/new.bin"), -ENOENT);
  EXPECT_EQ(fs_->Getattr("/Photos/new.bin", &st, fh), -ENOENT);
  EXPECT_TRUE(testing::WaitUntil([&] { return client_->Uploads().size() == 2; }));
}

TEST_F(OrvelFSWriteTest, AFileMadeHereIsANewFileAgainWhenSavedOnceMore) {
  auto [rc, fh] = fs_->Create("/Photos/n.txt", 0, 0644);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(fs_->Release("/Photos/n.txt", fh), 0);  // empty: nothing uploaded
  fh = fs_->Create("/Photos/n.txt", 0, 0644).second;
  WriteAt(fh, "a\n", 0);
  EXPECT_EQ(ReleaseAndWaitForUpload(fh), "a\n");
  // The service lists it now.
  client_->SetListing("/Photos", {FileEntry("cat.jpg", 10, "c1"), FileEntry("n.txt", 2, "n1")});

  // Opened to be written from scratch: a new file of its own.
  auto [orc, ofh] = fs_->Open("/Photos/n.txt", O_WRONLY | O_TRUNC);
  ASSERT_EQ(orc, 0);
  ASSERT_NE(ofh, kNoHandle);
  WriteAt(ofh, "b\n", 0);
  EXPECT_EQ(ReleaseAndWaitForUpload(ofh, 1), "b\n");
  EXPECT_EQ(client_->Uploads()[1].dir, "/Photos");
  EXPECT_EQ(client_->Uploads()[1].filename, "n.txt");

  // Without O_TRUNC, read-only, or a name not made here: an existing file.
  struct Case {
    std::string path;
    int flags;
  } cases[] = {{"/Photos/n.txt", O_WRONLY}, {"/Photos/n.txt", O_RDONLY | O_TRUNC},
               {"/Photos/cat.jpg", O_WRONLY | O_TRUNC}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.flags));
    EXPECT_EQ(fs_->Open(c.path, c.flags), std::make_pair(0, kNoHandle));
  }
}

TEST_F(OrvelFSWriteTest, UnknownHandles) {
  EXPECT_EQ(WriteAt(kNoHandle, "x", 0), -EBADF);
  EXPECT_EQ(WriteAt(99, "x", 0), -EBADF);
  EXPECT_EQ(fs_->Truncate("/Photos/cat.jpg", 0, kNoHandle), 0);
  EXPECT_EQ(fs_->Truncate("/Photos/cat.jpg", 0, 99), 0);
  EXPECT_EQ(fs_->Release("/Photos/cat.jpg", kNoHandle), 0);
  EXPECT_EQ(fs_->Release("/Photos/cat.jpg", 99), 0);
  EXPECT_EQ(fs_->Mknod("/Photos/dev", 0644, 0), 0);
  auto [rc, fh] = fs_->Create("/x", 0, 0644);
  WriteAt(fh, "data", 0);
  ReleaseAndWaitForUpload(fh);
  EXPECT_EQ(WriteAt(fh, "late", 0), -EBADF);  // a released handle is unknown
  EXPECT_EQ(client_->Uploads().size(), 1u);
}

TEST_F(OrvelFSWriteTest, EmptyFilesAreNotUploaded) {
  auto [rc1, never_written] = fs_->Create("/Photos/a", 0, 0644);
  auto [rc2, truncated] = fs_->Create("/Photos/b", 0, 0644);
  WriteAt(truncated, "content", 0);
  fs_->Truncate("/", 0, truncated);
  EXPECT_EQ(fs_->Release("/", never_written), 0);
  EXPECT_EQ(fs_->Release("/", truncated), 0);
  // A file released after them is uploaded; the empty ones never were.
  auto [rc3, real] = fs_->Create("/Photos/c", 0, 0644);
  WriteAt(real, "c", 0);
  ReleaseAndWaitForUpload(real);
  auto uploads = client_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].filename, "c");
}

TEST_F(OrvelFSWriteTest, UploadGoesToTheFileFolderAndDropsTwoListings) {
  struct stat st {};
  for (const char* p : {"/Photos/cat.jpg", "/All Assets/cat.jpg", "/Other/x", "/Photos"}) {
    fs_->Getattr(p, &st, kNoHandle);  // fill the cache
  }
  struct Case {
    std::string path, dir, name;
  } cases[] = {{"/Photos/new.jpg", "/Photos", "new.jpg"}, {"/top.txt", "/", "top.txt"}};
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [rc, fh] = fs_->Create(c.path, 0, 0644);
    WriteAt(fh, "bytes of " + c.name, 0);
    EXPECT_EQ(ReleaseAndWaitForUpload(fh, n), "bytes of " + c.name);
    auto up = client_->Uploads()[n++];
    EXPECT_EQ(up.dir, c.dir);
    EXPECT_EQ(up.filename, c.name);
  }
  // Within 30 seconds: the folder and "/All Assets" are fetched again once
  // the upload has finished; any other folder is not.
  ASSERT_TRUE(testing::WaitUntil([&] {
    fs_->Getattr("/Photos/cat.jpg", &st, kNoHandle);
    return client_->ListCalls("/Photos") >= 2;
  }));
  ASSERT_TRUE(testing::WaitUntil([&] {
    fs_->Getattr("/All Assets/cat.jpg", &st, kNoHandle);
    return client_->ListCalls("/All Assets") >= 2;
  }));
  fs_->Getattr("/Other/x", &st, kNoHandle);
  EXPECT_EQ(client_->ListCalls("/Other"), 1);
}

TEST_F(OrvelFSWriteTest, UploadMessages) {
  struct stat st {};
  fs_->Getattr("/Photos/cat.jpg", &st, kNoHandle);

  ::testing::internal::CaptureStderr();
  fs_->uploadReleased("/Photos", "ok.txt", "data");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tessivault-drive: uploaded ok.txt\n");

  client_->FailUploads("upload error 413: too large");
  fs_->Getattr("/Photos/cat.jpg", &st, kNoHandle);
  int calls = client_->ListCalls("/Photos");
  ::testing::internal::CaptureStderr();
  fs_->uploadReleased("/Photos", "big.bin", "data");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tessivault-drive: upload error (big.bin): upload error 413: too large\n");
  fs_->Getattr("/Photos/cat.jpg", &st, kNoHandle);
  EXPECT_EQ(client_->ListCalls("/Photos"), calls);  // nothing dropped on failure
}

TEST_F(OrvelFSWriteTest, LongWritesFrontToBackKeepEveryByte) {
  auto [rc, fh] = fs_->Create("/big.bin", 0, 0644);
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    std::string chunk(4096, static_cast<char>('a' + i % 26));
    ASSERT_EQ(WriteAt(fh, chunk, static_cast<int64_t>(expected.size())), 4096);
    expected += chunk;
  }
  EXPECT_EQ(SizeByHandle(fh), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(ReleaseAndWaitForUpload(fh), expected);
}

// Against the real client and the fake service: the upload's form fields.
TEST(OrvelFSUploadTest, ReleasedFileArrivesAtTheService) {
  testing::FakeAssetService service;
  service.AddFolder("/Photos");
  auto fs = NewOrvelFS(NewAPIClient(service.base_url(), service.token()), "");
  auto [rc, fh] = fs->Create("/Photos/new.txt", 0, 0644);
  ASSERT_EQ(rc, 0);
  std::string data = "new file body";
  ASSERT_EQ(fs->Write("/Photos/new.txt", std::span<const char>(data.data(), data.size()), 0, fh), 13);
  ASSERT_EQ(fs->Release("/Photos/new.txt", fh), 0);
  ASSERT_TRUE(testing::WaitUntil([&] { return service.Uploads().size() == 1; }));
  auto up = service.Uploads()[0];
  EXPECT_EQ(up.dir, "/Photos");
  EXPECT_EQ(up.filename, "new.txt");
  EXPECT_EQ(up.data, data);
  // The new file shows up once the service lists it.
  ASSERT_TRUE(testing::WaitUntil([&] {
    struct stat st {};
    return fs->Getattr("/Photos/new.txt", &st, kNoHandle) == 0 && st.st_size == 13;
  }));
}

}  // namespace
}  // namespace tessivault
