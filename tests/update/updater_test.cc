// The updater plugin against a loopback feed on a free port and packages
// signed by the real minisign program. The installer's success path ends the
// process; it is tested with the program as a child (update_loop_test.cc).
#include "framework/plugins/updater.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "framework/testing/headless_shell.h"
#include "framework/updater/installer.h"
#include "tests/update/update_fixtures.h"

namespace qm::testing {
namespace {

// What an update round does with the feed: fetch it, then read it.
Result<std::optional<UpdateInfo>> check(Updater& u) {
  // A failed fetch returns its error at once, so read_feed only sees a feed that arrived; an empty
  // optional from read_feed means nothing newer was offered.
  QM_ASSIGN_OR_RETURN(auto feed, u.fetch_feed());
  return u.read_feed(feed);
}

// What an update round does with an offer: download it, then install it.
Status download_and_install(Updater& u, const UpdateInfo& update) {
  // The download gets empty progress and completion callbacks, and install receives the bytes
  // exactly as downloaded, so a tampered package reaches install's own signature check.
  QM_ASSIGN_OR_RETURN(auto package, u.download(update, {}, {}));
  return u.install(update, package);
}

// Each test gets its own release key pair, loopback feed server and temporary folder; TMPDIR
// points at that folder so tests can check that nothing was written there.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.listening());
    auto pub = make_key_pair(dir_.path(), "release");
    ASSERT_TRUE(pub.ok()) << pub.error();
    // The updater setting holds the public key base64-encoded, the same form the bad-key cases
    // feed in.
    pubkey_setting_ = to_base64(*pub);
    // The secret key file is named after the "release" name given to make_key_pair; signature_b64
    // signs with it.
    seckey_ = (dir_.path() / "release.key").string();
    tmp_ = dir_.path() / "tmp";
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }

  // An application with the updater plugin whose settings are `pubkey` and
  // the loopback feed.
  AppHandle app(const std::string& pubkey, const std::string& version = "1.0.16") {
    AppConfig config;
    config.product_name = "Quillmere";
    config.version = version;
    config.identifier = "com.quillmere.test";
    // Every updater built here talks to server_, so its request counters see each fetch and
    // download.
    config.updater.endpoint = server_.feed_url();
    config.updater.pubkey = pubkey;
    AppBuilder builder;
    builder.plugin(std::make_shared<UpdaterPlugin>());
    auto built = builder.build_with_shell(config, make_headless_shell([](const std::string&, const Json&) {}));
    return built->handle();
  }

  std::unique_ptr<Updater> updater() {
    auto a = app(pubkey_setting_);
    // On failure this records a nonfatal error and returns nullptr, so callers must ASSERT_TRUE(u)
    // before using it.
    auto u = a.plugin<UpdaterPlugin>().updater(a);
    EXPECT_TRUE(u.ok()) << u.error();
    return u.ok() ? std::move(u).value() : nullptr;
  }

  std::string signature_b64(const std::string& bytes, bool legacy = false) {
    auto sig = minisign_sign(seckey_, bytes, legacy);
    EXPECT_TRUE(sig.ok()) << sig.error();
    // If signing fails, an empty signature reaches the code under test after the recorded failure.
    return sig.ok() ? to_base64(*sig) : "";
  }

  // The offered version is always 1.0.17, newer than app()'s default 1.0.16, and points at
  // server_'s package.
  UpdateInfo offer(const std::string& signature) { return UpdateInfo{"1.0.17", server_.package_url(), signature}; }

  TempDir dir_;
  FeedServer server_;
  std::string pubkey_setting_, seckey_;
  fs::path tmp_;
};

TEST_F(UpdaterTest, ObtainNeedsAPublicKeyThatDecodes) {
  // An empty key, text that is not base64, and base64 that decodes to something other than a key
  // must all make obtaining the updater fail.
  for (const std::string& bad : {std::string(), std::string("not base64!"), to_base64("just some text\n")}) {
    auto a = app(bad);
    EXPECT_FALSE(a.plugin<UpdaterPlugin>().updater(a).ok()) << bad;
  }
  // A two-part version cannot be compared, so the updater is refused even with a good key.
  auto not_semver = app(pubkey_setting_, "1.0");
  EXPECT_FALSE(not_semver.plugin<UpdaterPlugin>().updater(not_semver).ok());
  auto good = app(pubkey_setting_);
  EXPECT_TRUE(good.plugin<UpdaterPlugin>().updater(good).ok());
}

TEST_F(UpdaterTest, CheckOffersOnlyANewerVersion) {
  auto u = updater();
  ASSERT_TRUE(u);
  struct Case {
    std::string version;
    bool offered;
  };
  // 1.0.9 must count as older than 1.0.16: compared part by part, 9 < 16, although "9" sorts after
  // "16" as text.
  for (const Case& c : {Case{"1.0.16", false}, Case{"1.0.15", false}, Case{"1.0.17", true}, Case{"1.1.0", true},
                        Case{"1.0.9", false}}) {
    // check does not verify signatures, so this placeholder is passed through unchanged.
    server_.set_feed(feed_json(c.version, server_.package_url(), "c2ln"));
    auto r = check(*u);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->has_value(), c.offered) << c.version;
    if (c.offered) {
      EXPECT_EQ((*r)->version, c.version);
      EXPECT_EQ((*r)->download_url, server_.package_url());
      EXPECT_EQ((*r)->signature, "c2ln");
    }
  }
  // One feed request per case, and check never downloads the package.
  EXPECT_EQ(server_.feed_requests(), 5);
  EXPECT_EQ(server_.package_requests(), 0);
}

TEST_F(UpdaterTest, CheckFailsForBadAnswersAndAnUnreachableFeed) {
  auto u = updater();
  ASSERT_TRUE(u);
  // The body is a valid feed; only the status makes these fail.
  server_.set_feed(feed_json("1.0.17", server_.package_url(), "c2ln"), 404);
  EXPECT_FALSE(check(*u).ok());
  server_.set_feed(feed_json("1.0.17", server_.package_url(), "c2ln"), 500);
  EXPECT_FALSE(check(*u).ok());
  server_.set_feed("<html>not json</html>");
  EXPECT_FALSE(check(*u).ok());

  // A port that nothing listens on.
  int closed_port;
  {
    // gone is destroyed at the end of this block, freeing the port it had taken.
    FeedServer gone;
    closed_port = gone.port();
  }
  AppConfig config;
  config.version = "1.0.16";
  // Built by hand because app() always uses server_'s feed URL.
  config.updater.endpoint = "http://127.0.0.1:" + std::to_string(closed_port) + kFeedPath;
  config.updater.pubkey = pubkey_setting_;
  AppBuilder builder;
  builder.plugin(std::make_shared<UpdaterPlugin>());
  auto built = builder.build_with_shell(config, make_headless_shell([](const std::string&, const Json&) {}));
  auto a = built->handle();
  auto unreachable = a.plugin<UpdaterPlugin>().updater(a);
  // Obtaining the updater does not contact the feed; only check fails.
  ASSERT_TRUE(unreachable.ok());
  EXPECT_FALSE(check(**unreachable).ok());
}

TEST_F(UpdaterTest, DownloadAsksForOctetStreamAndTakesOnly2xx) {
  auto u = updater();
  ASSERT_TRUE(u);
  // A large package lets the progress callback fire more than once; received sums the chunk sizes.
  const std::string package(300000, 'p');
  struct Case {
    int status;
    bool ok;
  };
  // 203 is 2xx and accepted; 304 is rejected although it is no error status.
  for (const Case& c : {Case{200, true}, Case{203, true}, Case{404, false}, Case{500, false}, Case{304, false}}) {
    server_.set_package(package, c.status);
    size_t received = 0;
    std::optional<uint64_t> announced;
    bool done = false;
    auto r = u->download(
        offer("c2ln"),
        [&](size_t n, std::optional<uint64_t> total) {
          received += n;
          announced = total;
        },
        [&] { done = true; });
    ASSERT_EQ(r.ok(), c.ok) << c.status;
    if (c.ok) {
      EXPECT_EQ(*r, package);
      EXPECT_EQ(received, package.size());
      // announced holds the last total reported, which must be the full size.
      EXPECT_EQ(announced, package.size());
      EXPECT_TRUE(done);
    }
  }
  for (const auto& accept : server_.package_accepts()) EXPECT_EQ(accept, "application/octet-stream");
  // Every case made a request, including those rejected for their status.
  EXPECT_EQ(server_.package_requests(), 5);
}

TEST_F(UpdaterTest, VerifyAcceptsBothSignatureFormsOfTheConfiguredKey) {
  auto u = updater();
  ASSERT_TRUE(u);
  const std::string package = "#!/bin/sh\nexit 0\n";
  EXPECT_TRUE(u->verify(offer(signature_b64(package)), package).ok());
  // The legacy form verifies too; appending one byte breaks the prehashed one.
  EXPECT_TRUE(u->verify(offer(signature_b64(package, true)), package).ok());
  EXPECT_FALSE(u->verify(offer(signature_b64(package)), package + " ").ok());
  EXPECT_FALSE(u->verify(offer("not base64"), package).ok());
}

TEST_F(UpdaterTest, ABadSignatureWritesAndStartsNothing) {
  auto u = updater();
  ASSERT_TRUE(u);
  const fs::path marker = dir_.path() / "installer-ran";
  const std::string package = "#!/bin/sh\necho ran > '" + marker.string() + "'\n";
  TempDir other;
  ASSERT_TRUE(make_key_pair(other.path(), "other").ok());
  auto other_sig = minisign_sign((other.path() / "other.key").string(), package);
  ASSERT_TRUE(other_sig.ok());

  // install verifies by itself, so calling it without verify still rejects a foreign key.
  EXPECT_FALSE(u->install(offer(to_base64(*other_sig)), package).ok());
  std::string flipped = package;
  flipped[3] ^= 0x20;
  EXPECT_FALSE(u->install(offer(signature_b64(package)), flipped).ok());
  // Through the download too.
  server_.set_package(flipped);
  EXPECT_FALSE(download_and_install(*u, offer(signature_b64(package))).ok());
  // The download succeeded once; only install rejected it.
  EXPECT_EQ(server_.package_requests(), 1);

  // An empty folder shows the signature is checked before any installer file is written.
  EXPECT_TRUE(list_dir(tmp_).empty());
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(UpdaterTest, APackageThatIsNoProgramIsAnErrorAndLeavesNothing) {
  auto u = updater();
  ASSERT_TRUE(u);
  // The signature is valid, so the failure comes from the content; the folder must still be left
  // empty.
  const std::string package = std::string("\x01\x02 not a program", 16);
  EXPECT_FALSE(u->install(offer(signature_b64(package)), package).ok());
  EXPECT_TRUE(list_dir(tmp_).empty());
}

TEST_F(UpdaterTest, TheInstallerIsWrittenToTheTemporaryFolderForTheUserAlone) {
  // The explicit length keeps the embedded NUL and the bytes after it, so the written file must
  // match byte for byte.
  const std::string package = std::string("#!/bin/sh\n\0binary\xff", 19);
  auto path = write_installer(package, "com.quillmere.test-installer");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path->parent_path(), tmp_);
  EXPECT_EQ(path->filename().string().rfind("com.quillmere.test-installer-", 0), 0u);
  EXPECT_EQ(read_file(*path), package);
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // Only the owner may read, write and run the installer.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A temporary folder that cannot be written: an error, nothing written.
  ::setenv("TMPDIR", (dir_.path() / "missing").c_str(), 1);
  // TMPDIR now names a folder that does not exist.
  EXPECT_FALSE(write_installer(package, "x").ok());
}

}  // namespace
}  // namespace qm::testing
