#include "sidecar/tessivault-drive/sync/sync.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/http_client.h"

#include "sidecar/tessivault-drive/service/config.h"
#include "sidecar/tessivault-drive/testing/fake_asset_service.h"
#include "sidecar/tessivault-drive/testing/faulty_blob_server.h"
#include "src/testing/sandbox.h"

namespace tessivault {
namespace {

namespace fs = std::filesystem;
using testing::BlobMode;
using testing::FakeAssetService;
using testing::WaitUntil;

// A fake service, a syncer over it and a private configuration folder.
class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.env().set("XDG_CONFIG_HOME", (box_.root() / "config").string());
    local_ = (box_.root() / "local").string();
    fs::create_directories(local_);
    syncer_ = NewSyncer(NewAPIClient(svc_.base_url(), svc_.token()), local_,
                        std::chrono::milliseconds(20));
  }
  void TearDown() override {
    // Background transfers must not outlive the service they talk to.
    EXPECT_TRUE(Settle());
  }

  // Saves a configuration that pins `paths`.
  void Pin(std::vector<std::string> paths) {
    Config c{"tok", local_, (box_.root() / "mnt").string(), svc_.base_url(), std::move(paths)};
    ASSERT_TRUE(c.Save().ok());
  }
  // Waits until every transfer the syncer started has ended.
  bool Settle() {
    return WaitUntil([&] { return syncer_->transfersInFlight() == 0; });
  }
  // One cycle and its transfers.
  void Cycle() {
    syncer_->syncOnce();
    ASSERT_TRUE(Settle());
  }
  // Two cycles: a new local file is looked at, then (unchanged) uploaded.
  void Cycles2() {
    Cycle();
    Cycle();
  }
  // The names in the local folder `rel`, hidden ones included (none when it
  // does not exist).
  std::set<std::string> Names(const std::string& rel) const {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(Local(rel), ec), end; !ec && it != end; it.increment(ec)) {
      out.insert(it->path().filename());
    }
    return out;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::string Local(const std::string& rel) const { return local_ + "/" + rel; }
  static void Write(const std::string& path, const std::string& text) {
    qm::testing::Sandbox::write_file(path, text);
  }
  static std::string Slurp(const std::string& path) {
    return qm::testing::Sandbox::read_file(path).value_or("<missing>");
  }
  size_t BlobRequests(const Entry& e) const { return svc_.RequestsTo("/blob/" + e.asset_id).size(); }

  qm::testing::Sandbox box_;
  FakeAssetService svc_;
  std::string local_;
  std::shared_ptr<Syncer> syncer_;
};

TEST_F(SyncerTest, PinnedMissingFileIsDownloadedForTheUserAlone) {
  mode_t old_mask = ::umask(022);
  Entry photo = svc_.AddFile("/Photos/a.jpg", std::string(100000, 'p'));
  Pin({"/Photos/a.jpg"});
  // The user's own file named like the old temporary file is no part of the
  // download: it is neither emptied nor moved.
  Write(Local("Photos/a.jpg.tmp"), "the user's own notes");
  ::chmod(Local("Photos").c_str(), 0755);  // the user's folder keeps its permission
  ::testing::internal::CaptureStderr();
  Cycle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "syncer: downloaded a.jpg\n");
  EXPECT_EQ(Slurp(Local("Photos/a.jpg")), *svc_.Blob(photo.asset_id));
  EXPECT_EQ(Slurp(Local("Photos/a.jpg.tmp")), "the user's own notes");
  EXPECT_EQ(Names("Photos"), (std::set<std::string>{"a.jpg", "a.jpg.tmp"}));  // nothing left over
  EXPECT_EQ(Mode(Local("Photos/a.jpg")), 0600u);
  EXPECT_EQ(Mode(Local("Photos")), 0755u);
  // A local folder made for a download is the user's alone.
  Entry doc = svc_.AddFile("/Docs/b.txt", "b");
  Pin({"/Docs/b.txt"});
  Cycle();
  EXPECT_EQ(Slurp(Local("Docs/b.txt")), "b");
  EXPECT_EQ(Mode(Local("Docs")), 0700u);
  EXPECT_EQ(Mode(Local("Docs/b.txt")), 0600u);
  ::umask(old_mask);
  // A whole-asset download carries no bearer token.
  auto reqs = svc_.RequestsTo("/blob/" + photo.asset_id);
  ASSERT_FALSE(reqs.empty());
  EXPECT_FALSE(reqs.back().HasHeader("Authorization"));
}

TEST_F(SyncerTest, ADownloadInFlightIsNotStartedAgain) {
  Entry doc = svc_.AddFile("/Docs/big.bin", "bytes");
  Pin({"/Docs/big.bin"});
  svc_.HoldBlobs();
  syncer_->syncOnce();
  ASSERT_TRUE(WaitUntil([&] { return svc_.BlobsWaiting() == 1; }));
  // The next cycle finds the file still missing, but its download runs.
  syncer_->syncOnce();
  EXPECT_EQ(syncer_->transfersInFlight(), 1);
  svc_.ReleaseBlobs();
  ASSERT_TRUE(Settle());
  EXPECT_EQ(BlobRequests(doc), 1u);
  EXPECT_EQ(Slurp(Local("Docs/big.bin")), "bytes");
}

TEST_F(SyncerTest, AnExistingLocalFileIsNeverDownloadedAgain) {
  Entry a = svc_.AddFile("/Docs/a.txt", "remote");
  Entry b = svc_.AddFile("/Docs/b.txt", "remote b");
  Pin({"/Docs/a.txt", "/Docs/b.txt"});
  Write(Local("Docs/a.txt"), "local, other content");
  Cycle();
  EXPECT_EQ(BlobRequests(a), 0u);
  EXPECT_EQ(Slurp(Local("Docs/a.txt")), "local, other content");
  EXPECT_EQ(Slurp(Local("Docs/b.txt")), "remote b");

  // Downloaded once, never again; unpinning leaves the copy.
  Cycle();
  EXPECT_EQ(BlobRequests(b), 1u);
  Pin({});
  Cycle();
  EXPECT_EQ(Slurp(Local("Docs/b.txt")), "remote b");
}

TEST_F(SyncerTest, OnlyPinnedFilesOfTopLevelFoldersAreDownloaded) {
  Entry pinned = svc_.AddFile("/Docs/pinned.txt", "p");
  Entry unpinned = svc_.AddFile("/Docs/other.txt", "o");
  Entry cased = svc_.AddFile("/Docs/Case.txt", "c");
  Entry atRoot = svc_.AddFile("/root.txt", "r");
  Entry noUrl;
  noUrl.name = "nourl.txt";
  noUrl.size = 3;
  svc_.AddEntry("/Docs", noUrl);
  Pin({"/Docs/pinned.txt", "/Docs/case.txt", "/root.txt", "/Docs/nourl.txt", "/Docs/other.txt/"});
  Cycle();
  EXPECT_EQ(Slurp(Local("Docs/pinned.txt")), "p");
  for (const Entry* e : {&unpinned, &cased, &atRoot}) EXPECT_EQ(BlobRequests(*e), 0u) << e->name;
  EXPECT_FALSE(fs::exists(Local("Docs/other.txt")));
  EXPECT_FALSE(fs::exists(Local("Docs/Case.txt")));
  EXPECT_FALSE(fs::exists(Local("Docs/nourl.txt")));
  EXPECT_FALSE(fs::exists(Local("root.txt")));
}

TEST_F(SyncerTest, AnUnreadableConfigurationPinsNothing) {
  Entry e = svc_.AddFile("/Docs/a.txt", "a");
  Pin({"/Docs/a.txt"});
  Write(configFilePath(), "{not json");
  Cycle();
  EXPECT_EQ(BlobRequests(e), 0u);
  EXPECT_FALSE(fs::exists(Local("Docs/a.txt")));
}

TEST_F(SyncerTest, NamesThatAreNotPlainFileNamesAreNeverUsedLocally) {
  Entry blob = svc_.AddFile("/Store/real.bin", "secret");
  const std::string url = blob.cdn_url;
  // Folders and files whose names would leave the local folder or are not
  // one path element.
  svc_.SetListingReply("/", 200,
                       R"([{"name":"..","is_dir":true},{"name":"a/b","is_dir":true},)"
                       R"({"name":"","is_dir":true},{"name":"Good","is_dir":true},)"
                       R"({"name":"Store","is_dir":true}])");
  std::string files;
  for (const char* name : {"..", ".", "", "x/y", "x\\\\y", "c:d", "../escape"}) {
    if (!files.empty()) files += ",";
    files += std::string(R"({"name":")") + name + R"(","size":6,"cdn_url":")" + url + R"("})";
  }
  svc_.SetListingReply("/Good", 200, "[" + files + "]");
  Pin({"/Good/..", "/Good/.", "/Good/", "/Good/x/y", "/Good/x\\y", "/Good/c:d", "/Good/../escape"});
  Cycle();
  EXPECT_EQ(BlobRequests(blob), 0u);
  // Only the plainly named folders were listed.
  std::vector<std::string> listed;
  for (const auto& r : svc_.RequestsTo("/api/dam/drive/ls")) listed.push_back(r.raw_query);
  for (const std::string& q : listed) {
    EXPECT_TRUE(q == "path=%2F" || q == "path=%2FGood" || q == "path=%2FStore") << q;
  }
  EXPECT_FALSE(fs::exists(box_.root() / "escape"));
  EXPECT_FALSE(fs::exists(Local("escape")));
  EXPECT_FALSE(fs::exists(Local("Good")));
}

TEST_F(SyncerTest, NewLocalFilesInMatchingFoldersAreUploaded) {
  svc_.AddFile("/Docs/listed.txt", "remote");
  svc_.AddFolder("/Empty");
  Write(Local("Docs/new.txt"), "fresh bytes");
  Write(Local("Docs/listed.txt"), "changed locally");  // listed: never uploaded
  Write(Local("Docs/.hidden"), "h");                   // hidden: never uploaded
  Write(Local("Docs/sub/inner.txt"), "deep");          // in a subfolder
  Write(Local("Docs/.listed.txt.tmp:Ab12Cd"), "half");  // a download's temporary file
  Write(Local("Nowhere/orphan.txt"), "o");             // no top-level counterpart
  Write(Local(".Docs/x.txt"), "x");                    // hidden folder
  Write(Local("top.txt"), "t");                        // outside any folder
  Write(Local("Empty/one.txt"), "1");
  ::testing::internal::CaptureStderr();
  Cycles2();
  std::string err = ::testing::internal::GetCapturedStderr();

  auto ups = svc_.Uploads();
  ASSERT_EQ(ups.size(), 2u) << err;
  std::sort(ups.begin(), ups.end(),
            [](const auto& a, const auto& b) { return a.filename < b.filename; });
  EXPECT_EQ(ups[0].dir, "/Docs");
  EXPECT_EQ(ups[0].filename, "new.txt");
  EXPECT_EQ(ups[0].data, "fresh bytes");
  EXPECT_EQ(ups[1].dir, "/Empty");
  EXPECT_EQ(ups[1].filename, "one.txt");
  EXPECT_NE(err.find("syncer: uploaded new.txt \u2192 /Docs\n"), std::string::npos) << err;
  EXPECT_NE(err.find("syncer: uploaded one.txt \u2192 /Empty\n"), std::string::npos) << err;

  // Once listed by the service, the files are not uploaded again.
  Cycle();
  EXPECT_EQ(svc_.Uploads().size(), 2u);
}

TEST_F(SyncerTest, AFailedUploadIsReportedAndTriedAgainNextCycle) {
  svc_.AddFolder("/Docs");
  Write(Local("Docs/new.txt"), "n");
  svc_.SetUploadReply(413, "too big");
  ::testing::internal::CaptureStderr();
  Cycles2();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "syncer: upload new.txt: upload error 413: too big\n");
  svc_.SetUploadReply(200, "ok");
  Cycle();
  auto ups = svc_.Uploads();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[1].filename, "new.txt");
  EXPECT_EQ(svc_.Listing("/Docs").size(), 1u);
}

TEST_F(SyncerTest, ARootListingFailureDoesNothingThatCycle) {
  Entry e = svc_.AddFile("/Docs/a.txt", "a");
  Write(Local("Docs/new.txt"), "n");
  Cycle();  // looks at new.txt: it would be sent next cycle
  Pin({"/Docs/a.txt"});
  svc_.SetListingReply("/", 500, "oops");
  svc_.ClearRequests();
  ::testing::internal::CaptureStderr();
  Cycle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "syncer: list root: api error 500\n");
  EXPECT_EQ(svc_.RequestsTo("/api/dam/drive/ls").size(), 1u);
  EXPECT_EQ(BlobRequests(e), 0u);
  EXPECT_TRUE(svc_.Uploads().empty());
  EXPECT_FALSE(fs::exists(Local("Docs/a.txt")));
}

TEST_F(SyncerTest, OneFolderFailingDoesNotStopTheOthers) {
  svc_.AddFolder("/A");
  Entry b = svc_.AddFile("/B/b.txt", "bee");
  Pin({"/A/a.txt", "/B/b.txt"});
  svc_.SetListingReply("/A", 503, "down");
  Write(Local("A/new-a.txt"), "a");
  Write(Local("B/new-b.txt"), "b");
  ::testing::internal::CaptureStderr();
  Cycles2();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Slurp(Local("B/b.txt")), "bee");
  auto ups = svc_.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].filename, "new-b.txt");
  // A folder's failure is silent.
  EXPECT_EQ(err.find("/A"), std::string::npos) << err;
}

TEST_F(SyncerTest, AnErrorAnswerIsNeverStoredAsAFile) {
  Entry e = svc_.AddFile("/Docs/a.txt", "the real bytes");
  Pin({"/Docs/a.txt"});
  svc_.SetBlobMode(BlobMode::kErrorPage);
  ::testing::internal::CaptureStderr();
  Cycle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "syncer: download a.txt: download error 403\n");
  EXPECT_TRUE(Names("Docs").empty());

  // The next cycle finds it still missing and tries again.
  svc_.SetBlobMode(BlobMode::kHonourRanges);
  Cycle();
  EXPECT_EQ(Slurp(Local("Docs/a.txt")), "the real bytes");
  EXPECT_EQ(BlobRequests(e), 2u);
}

TEST_F(SyncerTest, ADownloadCutShortIsNeverStored) {
  testing::FaultyBlobServer bad;
  Entry e;
  e.name = "a.bin";
  e.size = 4095;
  e.asset_id = "a1";
  e.cdn_url = bad.AddBlob("a1", std::string(4095, 'a'));
  svc_.AddEntry("/Docs", e);
  Pin({"/Docs/a.bin"});
  // Without a length, a body that ends with its connection looks complete.
  bad.SetFaults({testing::Fault::kUntilClose});
  ::testing::internal::CaptureStderr();
  Cycle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "syncer: download a.bin: download has 2047 bytes, the listing says 4095\n");
  EXPECT_TRUE(Names("Docs").empty());

  bad.SetFaults({});
  Cycle();
  EXPECT_EQ(Slurp(Local("Docs/a.bin")), std::string(4095, 'a'));
}

TEST_F(SyncerTest, RunCyclesUntilStopped) {
  Entry e = svc_.AddFile("/Docs/a.txt", "a");
  Pin({"/Docs/a.txt"});
  std::thread run([s = syncer_] { s->Run(); });
  // The first cycle runs at once, later ones on every tick.
  ASSERT_TRUE(WaitUntil([&] { return svc_.RequestsTo("/api/dam/drive/ls").size() >= 6; }));
  syncer_->Stop();
  syncer_->Stop();  // again: nothing happens
  run.join();
  EXPECT_EQ(Slurp(Local("Docs/a.txt")), "a");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(BlobRequests(e), 1u);

  // Stopped before it starts: one cycle, then Run returns.
  auto other = NewSyncer(NewAPIClient(svc_.base_url(), svc_.token()), local_);
  other->Stop();
  svc_.ClearRequests();
  other->Run();
  EXPECT_EQ(svc_.RequestsTo("/api/dam/drive/ls").size(), 3u);  // "/", "/Docs" twice
}

// A download client that gives up after one second without a byte; never
// destroyed, as transfers may still hold it when a test fails.
const qm::HttpClient& QuickStallClient() {
  static const qm::HttpClient* client = NewDownloadHttpClient(std::chrono::seconds(1)).release();
  return *client;
}

TEST_F(SyncerTest, ADownloadNeverReplacesAFileMadeMeanwhile) {
  Entry doc = svc_.AddFile("/Docs/x.doc", "the service's x.doc");
  Pin({"/Docs/x.doc"});
  svc_.HoldBlobs();
  ::testing::internal::CaptureStderr();
  syncer_->syncOnce();
  ASSERT_TRUE(WaitUntil([&] { return svc_.BlobsWaiting() == 1; }));
  Write(Local("Docs/x.doc"), "what the user saved meanwhile");
  svc_.ReleaseBlobs();
  ASSERT_TRUE(Settle());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Slurp(Local("Docs/x.doc")), "what the user saved meanwhile");
  EXPECT_EQ(Names("Docs"), std::set<std::string>{"x.doc"});
  // A later cycle decides again: the file is there, nothing is downloaded.
  Cycle();
  EXPECT_EQ(BlobRequests(doc), 1u);
  EXPECT_EQ(Slurp(Local("Docs/x.doc")), "what the user saved meanwhile");
}

TEST_F(SyncerTest, ADownloadsTemporaryFileIsHiddenPrivateAndNeverUploaded) {
  mode_t old_mask = ::umask(022);
  svc_.AddFile("/Docs/listed.txt", "l");
  Entry big = svc_.AddFile("/Docs/big.bin", std::string(5000, 'b'));
  Pin({"/Docs/big.bin"});
  svc_.SetBlobMode(BlobMode::kStall);  // the first KiB, then nothing
  ::testing::internal::CaptureStderr();
  syncer_->syncOnce();
  std::string temp;
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& name : Names("Docs")) {
      std::error_code ec;
      if (fs::file_size(Local("Docs/" + name), ec) == 1024 && !ec) temp = name;
    }
    return !temp.empty();
  }));
  ::umask(old_mask);
  EXPECT_EQ(temp.rfind(".big.bin.tmp:", 0), 0u) << temp;
  EXPECT_EQ(Mode(Local("Docs/" + temp)), 0600u);
  // Cycles meanwhile neither upload it nor start the download again.
  syncer_->syncOnce();
  syncer_->syncOnce();
  EXPECT_EQ(syncer_->transfersInFlight(), 1);
  EXPECT_TRUE(svc_.Uploads().empty());
  EXPECT_EQ(BlobRequests(big), 1u);

  // The connection breaks: reported, and nothing is left behind.
  svc_.SetBlobMode(BlobMode::kHonourRanges);
  ASSERT_TRUE(Settle());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("syncer: download big.bin: ", 0), 0u) << err;
  EXPECT_EQ(Names("Docs"), std::set<std::string>{});
  Cycle();
  EXPECT_EQ(Slurp(Local("Docs/big.bin")), std::string(5000, 'b'));
}

TEST_F(SyncerTest, AStalledDownloadFailsAndALaterCycleTriesAgain) {
  syncer_ = NewSyncer(NewAPIClient(svc_.base_url(), svc_.token()), local_,
                      std::chrono::milliseconds(20), QuickStallClient());
  Entry big = svc_.AddFile("/Docs/big.bin", std::string(5000, 'b'));
  Pin({"/Docs/big.bin"});
  svc_.SetBlobMode(BlobMode::kStall);
  ::testing::internal::CaptureStderr();
  syncer_->syncOnce();
  // The stall limit ends it; the stalled connection stays open on the
  // service's side meanwhile.
  bool ended = Settle();
  std::string err = ::testing::internal::GetCapturedStderr();
  svc_.SetBlobMode(BlobMode::kHonourRanges);
  ASSERT_TRUE(ended) << "the stalled download never ended";
  EXPECT_EQ(err.rfind("syncer: download big.bin: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(Names("Docs").empty());
  Cycle();
  EXPECT_EQ(Slurp(Local("Docs/big.bin")), std::string(5000, 'b'));
  EXPECT_EQ(BlobRequests(big), 2u);
}

TEST_F(SyncerTest, AFileStillBeingWrittenWaitsUntilItRests) {
  svc_.AddFolder("/Docs");
  const std::string path = Local("Docs/report.bin");
  Write(path, std::string(3 << 10, 'r'));
  Cycle();  // first look
  EXPECT_TRUE(svc_.Uploads().empty());
  // Grows between two cycles: not sent.
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(97 << 10, 's');
  Cycle();
  EXPECT_TRUE(svc_.Uploads().empty());
  // Rewritten in place at the same size with a new time: not sent either.
  std::string whole = std::string(3 << 10, 'R') + std::string(97 << 10, 's');
  { std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << std::string(3 << 10, 'R'); }
  struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  Cycle();
  EXPECT_TRUE(svc_.Uploads().empty());
  // At rest: sent whole, once.
  Cycle();
  auto ups = svc_.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].filename, "report.bin");
  EXPECT_TRUE(ups[0].data == whole) << ups[0].data.size();
  Cycles2();
  EXPECT_EQ(svc_.Uploads().size(), 1u);
}

TEST_F(SyncerTest, AnUploadInFlightIsNotStartedAgain) {
  svc_.AddFolder("/Docs");
  Write(Local("Docs/new.txt"), "n");
  Cycle();
  svc_.HoldUploads();
  syncer_->syncOnce();
  ASSERT_TRUE(WaitUntil([&] { return svc_.UploadsWaiting() == 1; }));
  syncer_->syncOnce();
  syncer_->syncOnce();
  EXPECT_EQ(syncer_->transfersInFlight(), 1);
  svc_.ReleaseUploads();
  ASSERT_TRUE(Settle());
  EXPECT_EQ(svc_.Uploads().size(), 1u);
}

TEST_F(SyncerTest, AnAcceptedUploadIsNotSentAgainUntilItChanges) {
  svc_.AddFolder("/Docs");
  // The service accepts uploads but is slow to list them.
  svc_.SetListingReply("/Docs", 200, "[]");
  Write(Local("Docs/new.txt"), "first");
  Cycles2();
  ASSERT_EQ(svc_.Uploads().size(), 1u);
  Cycles2();
  EXPECT_EQ(svc_.Uploads().size(), 1u);
  // Changed while still unlisted: a new file to send, once it rests.
  Write(Local("Docs/new.txt"), "second version");
  Cycle();
  EXPECT_EQ(svc_.Uploads().size(), 1u);
  Cycle();
  auto ups = svc_.Uploads();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[1].data, "second version");
}

}  // namespace
}  // namespace tessivault
