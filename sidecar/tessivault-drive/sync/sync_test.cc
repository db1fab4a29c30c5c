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

#include "common/testing/files.h"
#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"
#include "sidecar/tessivault-drive/config/config.h"
#include "sidecar/tessivault-drive/testing/fake_asset_service.h"
#include "sidecar/tessivault-drive/testing/faulty_blob_server.h"

namespace tessivault {
namespace {

namespace fs = std::filesystem;
using testing::BlobMode;
using testing::FakeAssetService;
using testing::wait_until;

// A fake service, a syncer over it and a private configuration folder.
class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", (dir_.path() / "home").string());
    env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    local_ = (dir_.path() / "local").string();
    fs::create_directories(local_);
    syncer_ = new_syncer(new_api_client(svc_.base_url(), svc_.token()), local_,
                        std::chrono::milliseconds(20));
  }
  void TearDown() override {
    // Background transfers must not outlive the service they talk to.
    EXPECT_TRUE(settle());
  }

  // Saves a configuration that pins `paths`.
  void pin(std::vector<std::string> paths) {
    Config c{"tok", local_, (dir_.path() / "mnt").string(), svc_.base_url(), std::move(paths)};
    ASSERT_TRUE(c.save().ok());
  }
  // Waits until every transfer the syncer started has ended.
  bool settle() {
    return wait_until([&] { return syncer_->transfers_in_flight() == 0; });
  }
  // One cycle and its transfers.
  void cycle() {
    syncer_->sync_once();
    ASSERT_TRUE(settle());
  }
  // Two cycles.
  void cycles2() {
    cycle();
    cycle();
  }
  // The names in the local folder `rel`, hidden ones included (none when it
  // does not exist).
  std::set<std::string> names(const std::string& rel) const {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(local(rel), ec), end; !ec && it != end; it.increment(ec)) {
      out.insert(it->path().filename());
    }
    return out;
  }
  static mode_t mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::string local(const std::string& rel) const { return local_ + "/" + rel; }
  // Writes a file that has rested: its time is an hour ago.
  static void write(const std::string& path, const std::string& text) {
    qm::testing::write_file(path, text);
    age(path);
  }
  // Sets the file's time to an hour ago.
  static void age(const std::string& path) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // Appends to a file: it changes now.
  static void append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
  }
  static std::string slurp(const std::string& path) {
    return qm::testing::read_file(path).value_or("<missing>");
  }
  size_t blob_requests(const Entry& e) const { return svc_.requests_to("/blob/" + e.asset_id).size(); }

  qm::testing::TempDir dir_;
  qm::testing::ScopedEnv env_;
  FakeAssetService svc_;
  std::string local_;
  std::shared_ptr<Syncer> syncer_;
};

TEST_F(SyncerTest, PinnedMissingFileIsDownloadedForTheUserAlone) {
  mode_t old_mask = ::umask(022);
  Entry photo = svc_.add_file("/Photos/a.jpg", std::string(100000, 'p'));
  pin({"/Photos/a.jpg"});
  // The user's own file named like the old temporary file is no part of the
  // download: it is neither emptied nor moved. (Just written, it is not
  // uploaded yet.)
  qm::testing::write_file(local("Photos/a.jpg.tmp"), "the user's own notes");
  ::chmod(local("Photos").c_str(), 0755);  // the user's folder keeps its permission
  ::testing::internal::CaptureStderr();
  cycle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "syncer: downloaded a.jpg\n");
  EXPECT_EQ(slurp(local("Photos/a.jpg")), *svc_.blob(photo.asset_id));
  EXPECT_EQ(slurp(local("Photos/a.jpg.tmp")), "the user's own notes");
  EXPECT_EQ(names("Photos"), (std::set<std::string>{"a.jpg", "a.jpg.tmp"}));  // nothing left over
  EXPECT_EQ(mode(local("Photos/a.jpg")), 0600u);
  EXPECT_EQ(mode(local("Photos")), 0755u);
  // A local folder made for a download is the user's alone.
  Entry doc = svc_.add_file("/Docs/b.txt", "b");
  pin({"/Docs/b.txt"});
  cycle();
  EXPECT_EQ(slurp(local("Docs/b.txt")), "b");
  EXPECT_EQ(mode(local("Docs")), 0700u);
  EXPECT_EQ(mode(local("Docs/b.txt")), 0600u);
  ::umask(old_mask);
  // A whole-asset download carries no bearer token.
  auto reqs = svc_.requests_to("/blob/" + photo.asset_id);
  ASSERT_FALSE(reqs.empty());
  EXPECT_FALSE(reqs.back().has_header("Authorization"));
}

TEST_F(SyncerTest, ADownloadInFlightIsNotStartedAgain) {
  Entry doc = svc_.add_file("/Docs/big.bin", "bytes");
  pin({"/Docs/big.bin"});
  svc_.hold_blobs();
  syncer_->sync_once();
  ASSERT_TRUE(wait_until([&] { return svc_.blobs_waiting() == 1; }));
  // The next cycle finds the file still missing, but its download runs.
  syncer_->sync_once();
  EXPECT_EQ(syncer_->transfers_in_flight(), 1);
  svc_.release_blobs();
  ASSERT_TRUE(settle());
  EXPECT_EQ(blob_requests(doc), 1u);
  EXPECT_EQ(slurp(local("Docs/big.bin")), "bytes");
}

TEST_F(SyncerTest, AnExistingLocalFileIsNeverDownloadedAgain) {
  Entry a = svc_.add_file("/Docs/a.txt", "remote");
  Entry b = svc_.add_file("/Docs/b.txt", "remote b");
  pin({"/Docs/a.txt", "/Docs/b.txt"});
  write(local("Docs/a.txt"), "local, other content");
  cycle();
  EXPECT_EQ(blob_requests(a), 0u);
  EXPECT_EQ(slurp(local("Docs/a.txt")), "local, other content");
  EXPECT_EQ(slurp(local("Docs/b.txt")), "remote b");

  // Downloaded once, never again; unpinning leaves the copy.
  cycle();
  EXPECT_EQ(blob_requests(b), 1u);
  pin({});
  cycle();
  EXPECT_EQ(slurp(local("Docs/b.txt")), "remote b");
}

TEST_F(SyncerTest, OnlyPinnedFilesOfTopLevelFoldersAreDownloaded) {
  Entry pinned = svc_.add_file("/Docs/pinned.txt", "p");
  Entry unpinned = svc_.add_file("/Docs/other.txt", "o");
  Entry cased = svc_.add_file("/Docs/Case.txt", "c");
  Entry at_root = svc_.add_file("/root.txt", "r");
  Entry no_url;
  no_url.name = "nourl.txt";
  no_url.size = 3;
  svc_.add_entry("/Docs", no_url);
  pin({"/Docs/pinned.txt", "/Docs/case.txt", "/root.txt", "/Docs/nourl.txt", "/Docs/other.txt/"});
  cycle();
  EXPECT_EQ(slurp(local("Docs/pinned.txt")), "p");
  for (const Entry* e : {&unpinned, &cased, &at_root}) EXPECT_EQ(blob_requests(*e), 0u) << e->name;
  EXPECT_FALSE(fs::exists(local("Docs/other.txt")));
  EXPECT_FALSE(fs::exists(local("Docs/Case.txt")));
  EXPECT_FALSE(fs::exists(local("Docs/nourl.txt")));
  EXPECT_FALSE(fs::exists(local("root.txt")));
}

TEST_F(SyncerTest, AnUnreadableConfigurationPinsNothing) {
  Entry e = svc_.add_file("/Docs/a.txt", "a");
  pin({"/Docs/a.txt"});
  write(config_file_path(), "{not json");
  cycle();
  EXPECT_EQ(blob_requests(e), 0u);
  EXPECT_FALSE(fs::exists(local("Docs/a.txt")));
}

TEST_F(SyncerTest, NamesThatAreNotPlainFileNamesAreNeverUsedLocally) {
  Entry blob = svc_.add_file("/Store/real.bin", "secret");
  const std::string url = blob.cdn_url;
  // Folders and files whose names would leave the local folder or are not
  // one path element.
  svc_.set_listing_reply("/", 200,
                       R"([{"name":"..","is_dir":true},{"name":"a/b","is_dir":true},)"
                       R"({"name":"","is_dir":true},{"name":"Good","is_dir":true},)"
                       R"({"name":"Store","is_dir":true}])");
  std::string files;
  for (const char* name : {"..", ".", "", "x/y", "x\\\\y", "c:d", "../escape"}) {
    if (!files.empty()) files += ",";
    files += std::string(R"({"name":")") + name + R"(","size":6,"cdn_url":")" + url + R"("})";
  }
  svc_.set_listing_reply("/Good", 200, "[" + files + "]");
  pin({"/Good/..", "/Good/.", "/Good/", "/Good/x/y", "/Good/x\\y", "/Good/c:d", "/Good/../escape"});
  cycle();
  EXPECT_EQ(blob_requests(blob), 0u);
  // Only the plainly named folders were listed.
  std::vector<std::string> listed;
  for (const auto& r : svc_.requests_to("/api/dam/drive/ls")) listed.push_back(r.raw_query);
  for (const std::string& q : listed) {
    EXPECT_TRUE(q == "path=%2F" || q == "path=%2FGood" || q == "path=%2FStore") << q;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
  EXPECT_FALSE(fs::exists(local("escape")));
  EXPECT_FALSE(fs::exists(local("Good")));
}

TEST_F(SyncerTest, NewLocalFilesInMatchingFoldersAreUploaded) {
  svc_.add_file("/Docs/listed.txt", "remote");
  svc_.add_folder("/Empty");
  write(local("Docs/new.txt"), "fresh bytes");
  write(local("Docs/listed.txt"), "changed locally");  // listed: never uploaded
  write(local("Docs/.hidden"), "h");                   // hidden: never uploaded
  write(local("Docs/sub/inner.txt"), "deep");          // in a subfolder
  write(local("Docs/.listed.txt.tmp:Ab12Cd"), "half");  // a download's temporary file
  write(local("Nowhere/orphan.txt"), "o");             // no top-level counterpart
  write(local(".Docs/x.txt"), "x");                    // hidden folder
  write(local("top.txt"), "t");                        // outside any folder
  write(local("Empty/one.txt"), "1");
  ::testing::internal::CaptureStderr();
  cycle();  // files at rest go up at the first look
  std::string err = ::testing::internal::GetCapturedStderr();

  auto ups = svc_.uploads();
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
  cycle();
  EXPECT_EQ(svc_.uploads().size(), 2u);
}

TEST_F(SyncerTest, AFailedUploadIsReportedAndTriedAgainNextCycle) {
  struct Case {
    std::string name;
    std::function<void()> refuse;
    std::string message;
    size_t received;  // uploads the service saw and refused
  } cases[] = {
      {"refused.txt", [&] { svc_.set_upload_reply(413, "too big"); },
       "syncer: upload refused.txt: upload error 413: too big\n", 1},
      // Sent on by a GET, it would never arrive.
      {"redirected.txt", [&] { svc_.set_upload_redirect(302); },
       "syncer: upload redirected.txt: upload error 302: \n", 0},
  };
  svc_.add_folder("/Docs");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = svc_.uploads().size();
    write(local("Docs/" + c.name), "n");
    c.refuse();
    ::testing::internal::CaptureStderr();
    cycle();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(svc_.uploads().size(), before + c.received);
    svc_.set_upload_reply(200, "ok");
    svc_.set_upload_redirect(0);
    ::testing::internal::CaptureStderr();
    cycle();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "syncer: uploaded " + c.name + " \u2192 /Docs\n");
    auto ups = svc_.uploads();
    ASSERT_EQ(ups.size(), before + c.received + 1);
    EXPECT_EQ(ups.back().filename, c.name);
  }
  EXPECT_EQ(svc_.listing("/Docs").size(), 2u);
}

TEST_F(SyncerTest, ARootListingFailureDoesNothingThatCycle) {
  Entry e = svc_.add_file("/Docs/a.txt", "a");
  write(local("Docs/new.txt"), "n");
  pin({"/Docs/a.txt"});
  svc_.set_listing_reply("/", 500, "oops");
  svc_.clear_requests();
  ::testing::internal::CaptureStderr();
  cycle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "syncer: list root: api error 500\n");
  EXPECT_EQ(svc_.requests_to("/api/dam/drive/ls").size(), 1u);
  EXPECT_EQ(blob_requests(e), 0u);
  EXPECT_TRUE(svc_.uploads().empty());
  EXPECT_FALSE(fs::exists(local("Docs/a.txt")));
}

TEST_F(SyncerTest, OneFolderFailingDoesNotStopTheOthers) {
  svc_.add_folder("/A");
  Entry b = svc_.add_file("/B/b.txt", "bee");
  pin({"/A/a.txt", "/B/b.txt"});
  svc_.set_listing_reply("/A", 503, "down");
  write(local("A/new-a.txt"), "a");
  write(local("B/new-b.txt"), "b");
  ::testing::internal::CaptureStderr();
  cycle();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp(local("B/b.txt")), "bee");
  auto ups = svc_.uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].filename, "new-b.txt");
  // A folder's failure is silent.
  EXPECT_EQ(err.find("/A"), std::string::npos) << err;
}

TEST_F(SyncerTest, AnErrorAnswerIsNeverStoredAsAFile) {
  Entry e = svc_.add_file("/Docs/a.txt", "the real bytes");
  pin({"/Docs/a.txt"});
  svc_.set_blob_mode(BlobMode::kErrorPage);
  ::testing::internal::CaptureStderr();
  cycle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "syncer: download a.txt: download error 403\n");
  EXPECT_TRUE(names("Docs").empty());

  // The next cycle finds it still missing and tries again.
  svc_.set_blob_mode(BlobMode::kHonourRanges);
  cycle();
  EXPECT_EQ(slurp(local("Docs/a.txt")), "the real bytes");
  EXPECT_EQ(blob_requests(e), 2u);
}

TEST_F(SyncerTest, ADownloadCutShortIsNeverStored) {
  testing::FaultyBlobServer bad;
  Entry e;
  e.name = "a.bin";
  e.size = 4095;
  e.asset_id = "a1";
  e.cdn_url = bad.add_blob("a1", std::string(4095, 'a'));
  svc_.add_entry("/Docs", e);
  pin({"/Docs/a.bin"});
  // Without a length, a body that ends with its connection looks complete.
  bad.set_faults({testing::Fault::kUntilClose});
  ::testing::internal::CaptureStderr();
  cycle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "syncer: download a.bin: download has 2047 bytes, the listing says 4095\n");
  EXPECT_TRUE(names("Docs").empty());

  bad.set_faults({});
  cycle();
  EXPECT_EQ(slurp(local("Docs/a.bin")), std::string(4095, 'a'));
}

TEST_F(SyncerTest, RunCyclesUntilStopped) {
  Entry e = svc_.add_file("/Docs/a.txt", "a");
  pin({"/Docs/a.txt"});
  std::thread run([s = syncer_] { s->run(); });
  // The first cycle runs at once, later ones on every tick.
  ASSERT_TRUE(wait_until([&] { return svc_.requests_to("/api/dam/drive/ls").size() >= 6; }));
  syncer_->stop();
  syncer_->stop();  // again: nothing happens
  run.join();
  ASSERT_TRUE(settle());  // the download runs beside the cycles
  EXPECT_EQ(slurp(local("Docs/a.txt")), "a");
  EXPECT_EQ(blob_requests(e), 1u);

  // Stopped before it starts: one cycle, then `run` returns.
  auto other = new_syncer(new_api_client(svc_.base_url(), svc_.token()), local_);
  other->stop();
  svc_.clear_requests();
  other->run();
  EXPECT_EQ(svc_.requests_to("/api/dam/drive/ls").size(), 3u);  // "/", "/Docs" twice
}

// Assets read by a reader whose downloads give up after one second without
// a byte.
std::shared_ptr<const AssetReader> quick_stall_reader() {
  return std::make_shared<const AssetReader>(std::chrono::seconds(1));
}

TEST_F(SyncerTest, ADownloadNeverReplacesAFileMadeMeanwhile) {
  Entry doc = svc_.add_file("/Docs/x.doc", "the service's x.doc");
  pin({"/Docs/x.doc"});
  svc_.hold_blobs();
  ::testing::internal::CaptureStderr();
  syncer_->sync_once();
  ASSERT_TRUE(wait_until([&] { return svc_.blobs_waiting() == 1; }));
  write(local("Docs/x.doc"), "what the user saved meanwhile");
  svc_.release_blobs();
  ASSERT_TRUE(settle());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(slurp(local("Docs/x.doc")), "what the user saved meanwhile");
  EXPECT_EQ(names("Docs"), std::set<std::string>{"x.doc"});
  // A later cycle decides again: the file is there, nothing is downloaded.
  cycle();
  EXPECT_EQ(blob_requests(doc), 1u);
  EXPECT_EQ(slurp(local("Docs/x.doc")), "what the user saved meanwhile");
}

TEST_F(SyncerTest, ADownloadsTemporaryFileIsHiddenPrivateAndNeverUploaded) {
  mode_t old_mask = ::umask(022);
  svc_.add_file("/Docs/listed.txt", "l");
  Entry big = svc_.add_file("/Docs/big.bin", std::string(5000, 'b'));
  pin({"/Docs/big.bin"});
  svc_.set_blob_mode(BlobMode::kStall);  // the first KiB, then nothing
  ::testing::internal::CaptureStderr();
  syncer_->sync_once();
  std::string temp;
  // The temporary file is made as the answer begins (its bytes may still be
  // in memory).
  ASSERT_TRUE(wait_until([&] {
    for (const std::string& name : names("Docs")) {
      if (name.rfind(".big.bin.tmp:", 0) == 0) temp = name;
    }
    return !temp.empty();
  }));
  ::umask(old_mask);
  EXPECT_EQ(names("Docs"), std::set<std::string>{temp});
  EXPECT_EQ(mode(local("Docs/" + temp)), 0600u);
  // Cycles meanwhile neither upload it nor start the download again.
  syncer_->sync_once();
  syncer_->sync_once();
  EXPECT_EQ(syncer_->transfers_in_flight(), 1);
  EXPECT_TRUE(svc_.uploads().empty());
  EXPECT_EQ(blob_requests(big), 1u);

  // The connection breaks: reported, and nothing is left behind.
  svc_.set_blob_mode(BlobMode::kHonourRanges);
  ASSERT_TRUE(settle());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("syncer: download big.bin: ", 0), 0u) << err;
  EXPECT_EQ(names("Docs"), std::set<std::string>{});
  cycle();
  EXPECT_EQ(slurp(local("Docs/big.bin")), std::string(5000, 'b'));
}

TEST_F(SyncerTest, AStalledDownloadFailsAndALaterCycleTriesAgain) {
  syncer_ = new_syncer(std::make_shared<APIClient>(svc_.base_url(), svc_.token(), quick_stall_reader()), local_,
                      std::chrono::milliseconds(20));
  Entry big = svc_.add_file("/Docs/big.bin", std::string(5000, 'b'));
  pin({"/Docs/big.bin"});
  svc_.set_blob_mode(BlobMode::kStall);
  ::testing::internal::CaptureStderr();
  syncer_->sync_once();
  // The stall limit ends it; the stalled connection stays open on the
  // service's side meanwhile.
  bool ended = settle();
  std::string err = ::testing::internal::GetCapturedStderr();
  svc_.set_blob_mode(BlobMode::kHonourRanges);
  ASSERT_TRUE(ended) << "the stalled download never ended";
  EXPECT_EQ(err.rfind("syncer: download big.bin: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(names("Docs").empty());
  cycle();
  EXPECT_EQ(slurp(local("Docs/big.bin")), std::string(5000, 'b'));
  EXPECT_EQ(blob_requests(big), 2u);
}

TEST_F(SyncerTest, AFileStillBeingWrittenWaitsUntilItRests) {
  svc_.add_folder("/Docs");
  const std::string path = local("Docs/report.bin");
  qm::testing::write_file(path, std::string(3 << 10, 'r'));
  cycle();  // just written: not sent
  EXPECT_TRUE(svc_.uploads().empty());
  // Grows: not sent.
  append(path, std::string(97 << 10, 's'));
  cycle();
  EXPECT_TRUE(svc_.uploads().empty());
  // Rewritten in place at the same size with a time in the future: not sent
  // either (it has not been seen at rest).
  std::string whole = std::string(3 << 10, 'R') + std::string(97 << 10, 's');
  { std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << std::string(3 << 10, 'R'); }
  struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  cycle();
  EXPECT_TRUE(svc_.uploads().empty());
  // At rest: sent whole, once.
  age(path);
  cycle();
  auto ups = svc_.uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].filename, "report.bin");
  EXPECT_TRUE(ups[0].data == whole) << ups[0].data.size();
  cycles2();
  EXPECT_EQ(svc_.uploads().size(), 1u);
}

TEST_F(SyncerTest, AFileAtRestGoesUpAtTheFirstLookAndAGrowingOneOnceItRests) {
  // Cycles far apart: whatever goes up within the test went up at the first
  // cycle or at a second look of its folder.
  syncer_ = new_syncer(new_api_client(svc_.base_url(), svc_.token()), local_, std::chrono::hours(1));
  svc_.add_folder("/Docs");
  write(local("Docs/old.txt"), "sat here for an hour");
  const std::string growing = local("Docs/growing.bin");
  qm::testing::write_file(growing, "");
  std::string whole;
  std::thread run;
  {
    // Grows in steps well inside the quiet time while the syncer looks.
    std::thread writer([&] {
      for (int i = 0; i < 15; ++i) {
        std::string step(10000, static_cast<char>('a' + i));
        append(growing, step);
        whole += step;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    run = std::thread([s = syncer_] { s->run(); });
    writer.join();
  }
  ASSERT_TRUE(wait_until([&] { return svc_.uploads().size() == 2; }));
  syncer_->stop();
  run.join();
  ASSERT_TRUE(settle());
  auto ups = svc_.uploads();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].filename, "old.txt");
  EXPECT_EQ(ups[0].data, "sat here for an hour");
  EXPECT_EQ(ups[1].filename, "growing.bin");
  EXPECT_TRUE(ups[1].data == whole) << ups[1].data.size() << " of " << whole.size();
  // One cycle (one root listing), then looks at the folder alone.
  auto lists = svc_.requests_to("/api/dam/drive/ls");
  EXPECT_EQ(std::count_if(lists.begin(), lists.end(), [](const auto& r) { return r.raw_query == "path=%2F"; }), 1);
}

TEST_F(SyncerTest, AFileChangedWhileItIsSentIsNotTakenAsSent) {
  svc_.add_folder("/Docs");
  const std::string path = local("Docs/big.bin");
  // Far more than the connection buffers, so most of it is still to be read
  // when the service starts reading.
  std::string first(32 << 20, 'x');
  write(path, first);
  svc_.hold_uploads(/*before_body=*/true);
  ::testing::internal::CaptureStderr();
  syncer_->sync_once();
  ASSERT_TRUE(wait_until([&] { return svc_.uploads_waiting() == 1; }));
  append(path, "and more");
  svc_.release_uploads();
  ASSERT_TRUE(settle());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "syncer: upload big.bin: the file changed while it was sent\n");
  EXPECT_TRUE(svc_.uploads().empty());
  // Once at rest it goes up whole.
  age(path);
  cycle();
  auto ups = svc_.uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_TRUE(ups[0].data == first + "and more") << ups[0].data.size();
}

TEST_F(SyncerTest, AnUploadInFlightIsNotStartedAgain) {
  svc_.add_folder("/Docs");
  write(local("Docs/new.txt"), "n");
  svc_.hold_uploads();
  syncer_->sync_once();
  ASSERT_TRUE(wait_until([&] { return svc_.uploads_waiting() == 1; }));
  syncer_->sync_once();
  syncer_->sync_once();
  EXPECT_EQ(syncer_->transfers_in_flight(), 1);
  svc_.release_uploads();
  ASSERT_TRUE(settle());
  EXPECT_EQ(svc_.uploads().size(), 1u);
}

TEST_F(SyncerTest, AnAcceptedUploadIsNotSentAgainUntilItChanges) {
  svc_.add_folder("/Docs");
  // The service accepts uploads but is slow to list them.
  svc_.set_listing_reply("/Docs", 200, "[]");
  write(local("Docs/new.txt"), "first");
  cycle();
  ASSERT_EQ(svc_.uploads().size(), 1u);
  cycles2();
  EXPECT_EQ(svc_.uploads().size(), 1u);
  // Changed while still unlisted: a new file to send, once it rests.
  qm::testing::write_file(local("Docs/new.txt"), "second version");
  cycle();
  EXPECT_EQ(svc_.uploads().size(), 1u);
  age(local("Docs/new.txt"));
  cycle();
  auto ups = svc_.uploads();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[1].data, "second version");
}

}  // namespace
}  // namespace tessivault
