// The setup and standalone modes of the real drive program: a real mount
// over a loopback fake asset service, the folder syncer, the management API
// and the setup wizard (its browser a stand-in `xdg-open`).
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "common/testing/files.h"
#include "common/testing/scoped_env.h"
#include "sidecar/tessivault-drive/config/config.h"
#include "sidecar/tessivault-drive/web/loopback_listener.h"
#include "sidecar/tessivault-drive/web/loopback_server.h"
#include "sidecar/tessivault-drive/testing/fake_asset_service.h"
#include "sidecar/tessivault-drive/testing/fuse_mount.h"
#include "tests/drive_mount/drive_process.h"

namespace tessivault {
namespace {

namespace fs = std::filesystem;
using testing::BlobMode;
using testing::DriveProcess;
using testing::FakeAssetService;
using testing::is_fuse_mounted;
using testing::wait_until;

const std::string kWizardLines = "tessivault-drive: not configured\n"
                                 "  Opening setup wizard at http://127.0.0.1:" +
                                 std::to_string(kMgmtPort) + " \u2026\n";
constexpr char kSetupIncomplete[] = "tessivault-drive: setup incomplete \u2014 exiting\n";
const std::string kWizardUrl = "http://127.0.0.1:" + std::to_string(kMgmtPort) + "\n";

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// A request to the drive's loopback server; nothing when no answer came.
std::optional<HttpAnswer> loopback(const std::string& path,
                                   const std::optional<httplib::Params>& form = std::nullopt) {
  httplib::Client cli("127.0.0.1", kMgmtPort);
  cli.set_connection_timeout(2);
  cli.set_read_timeout(10);
  auto r = form ? cli.Post(path, *form) : cli.Get(path);
  if (!r) return std::nullopt;
  return HttpAnswer{r->status, r->body};
}

bool wait_for_loopback_server() {
  return wait_until([] { return loopback("/status").has_value(); }, 30);
}

// Bytes with a pattern that shows any shift.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + i / 97) & 0xff);
  return s;
}

// A private home (with the configuration under home/.config, as the drive
// program gets it), local folder and mount point, and a stand-in xdg-open
// first on PATH that records the addresses it is given. This process reads
// and writes the same configuration file. The temporary folder unmounts
// whatever is still mounted in it, also when a test fails half-way.
class StandaloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    env_.set("HOME", home_);
    env_.set("XDG_CONFIG_HOME", home_ + "/.config");
    const char* path = getenv("PATH");
    env_.set("PATH", dir_.sub("bin") + ":" + (path ? path : "/usr/bin:/bin"));
    const std::string script = dir_.sub("bin/xdg-open");
    qm::testing::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + dir_.sub("browser.log") + "'\n");
    ::chmod(script.c_str(), 0755);
  }
  void TearDown() override {
    drive_.reset();  // unmounts, ends the program
    EXPECT_TRUE(wait_until([&] { return !is_fuse_mounted(mnt_); }));
  }

  void save_config(const std::string& mount, std::vector<std::string> pinned = {}) {
    Config c{svc_.token(), local_, mount, svc_.base_url(), std::move(pinned)};
    ASSERT_TRUE(c.save().ok());
  }
  DriveProcess& start(const std::vector<std::string>& args) {
    drive_.reset();
    drive_ = std::make_unique<DriveProcess>(args, home_, mnt_);
    return *drive_;
  }
  // Waits until the program's standard output or error output equals (or,
  // `prefix`, starts with) `text`.
  bool wait_for_out(const std::string& text, bool prefix = false) const {
    return wait_until([&] { return matches(drive_->out(), text, prefix); }, 30);
  }
  bool wait_for_err(const std::string& text, bool prefix = false) const {
    return wait_until([&] { return matches(drive_->err(), text, prefix); }, 30);
  }
  static bool matches(const std::string& got, const std::string& text, bool prefix) {
    return prefix ? got.rfind(text, 0) == 0 : got == text;
  }
  std::string browser_calls() const { return qm::testing::read_file(dir_.sub("browser.log")).value_or(""); }
  std::string mounting_line(const std::string& mount) const {
    return "tessivault-drive: mounting " + mount + "  (local: " + local_ + ")\n";
  }
  // Posts the wizard's form with every field filled in.
  std::optional<HttpAnswer> submit_wizard() const {
    return loopback("/save", httplib::Params{{"token", svc_.token()},
                                             {"local_folder", local_},
                                             {"mount_point", mnt_},
                                             {"api_url", svc_.base_url()}});
  }

  testing::TempDir dir_;
  qm::testing::ScopedEnv env_;
  FakeAssetService svc_;
  std::string home_ = dir_.sub("home");
  std::string local_ = dir_.sub("local");
  std::string mnt_ = dir_.sub("mnt");
  std::unique_ptr<DriveProcess> drive_;
};

TEST_F(StandaloneTest, ServesTheSyncedCopyAndAnswersStatusAndQuit) {
  const std::string bytes = pattern(300000);
  Entry pic = svc_.add_file("/Photos/pic.jpg", bytes);
  save_config(mnt_, {"/Photos/pic.jpg"});
  DriveProcess& drive = start({"--standalone"});
  ASSERT_TRUE(drive.wait_mounted()) << drive.err();
  EXPECT_TRUE(wait_for_out(mounting_line(mnt_))) << drive.out();

  // The syncer downloads the pinned file into the local folder.
  ASSERT_TRUE(wait_until([&] { return drive.err().find("syncer: downloaded pic.jpg\n") != std::string::npos; }))
      << drive.err();
  EXPECT_EQ(qm::testing::read_file(local_ + "/Photos/pic.jpg"), bytes);

  // From now on the service answers every download with an error page, so
  // neither a ranged read nor the asset cache can serve the file: a read
  // through the mount is served by the local copy.
  svc_.set_blob_mode(BlobMode::kErrorPage);
  svc_.clear_requests();
  EXPECT_EQ(qm::testing::read_file(mnt_ + "/Photos/pic.jpg"), bytes);
  for (const auto& r : svc_.requests_to("/blob/" + pic.asset_id)) {
    EXPECT_FALSE(r.has_header("Range")) << "read by range instead of from the local copy";
  }

  auto status = loopback("/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->body, "{\"status\":\"running\",\"mount\":\"" + mnt_ + "\",\"local\":\"" + local_ +
                              "\",\"configured\":true}");

  auto quit = loopback("/quit");
  ASSERT_TRUE(quit.has_value());
  EXPECT_EQ(quit->body, "{\"ok\":true}");
  EXPECT_EQ(drive.wait_exit(), 0) << drive.err();
  // The mount goes with the program.
  EXPECT_TRUE(wait_until([&] { return !is_fuse_mounted(mnt_); }, 30));
  EXPECT_EQ(browser_calls(), "");
}

// The peak resident memory of process `pid` in bytes (VmHWM), 0 when unknown.
int64_t peak_memory(pid_t pid) {
  auto status = qm::testing::read_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  size_t at = status->find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::stoll(status->substr(at + 6)) * 1024;
}

TEST_F(StandaloneTest, LocalFilesAtRestGoUpAtTheFirstLookStreamedFromTheirFiles) {
  svc_.add_folder("/Docs");
  // Files that have sat in the local folder for an hour: a small one and one
  // far bigger than the program's own memory.
  constexpr size_t kBig = 160 << 20;
  const std::string block = pattern(1 << 20);
  qm::testing::write_file(local_ + "/Docs/old.txt", "sat here for an hour");
  {
    std::ofstream big(local_ + "/Docs/big.bin", std::ios::binary);
    for (size_t i = 0; i < kBig / block.size(); ++i) big << block;
  }
  for (const char* name : {"/Docs/old.txt", "/Docs/big.bin"}) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (local_ + name).c_str(), times, 0), 0);
  }
  save_config(mnt_);
  DriveProcess& drive = start({"--standalone"});
  ASSERT_TRUE(drive.wait_mounted()) << drive.err();
  ASSERT_TRUE(wait_until([&] { return svc_.uploads().size() == 2; }, 60)) << drive.err();
  // Both went up in the first cycle, long before the next one.
  auto lists = svc_.requests_to("/api/dam/drive/ls");
  EXPECT_EQ(std::count_if(lists.begin(), lists.end(), [](const auto& r) { return r.raw_query == "path=%2F"; }), 1);
  const int64_t peak = peak_memory(drive.pid());
  auto ups = svc_.uploads();
  std::sort(ups.begin(), ups.end(), [](const auto& a, const auto& b) { return a.filename < b.filename; });
  EXPECT_EQ(ups[1].filename, "old.txt");
  EXPECT_EQ(ups[1].data, "sat here for an hour");
  EXPECT_EQ(ups[0].filename, "big.bin");
  ASSERT_EQ(ups[0].data.size(), kBig);
  for (size_t at = 0; at < kBig; at += block.size()) {
    ASSERT_EQ(ups[0].data.compare(at, block.size(), block), 0) << "at " << at;
  }
  // Sent from the file, never held whole: the program's peak stays far below
  // the file's size.
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, static_cast<int64_t>(kBig / 2)) << "peak resident memory " << peak;
  EXPECT_EQ(drive.unmount_and_wait(), 0);
}

TEST_F(StandaloneTest, UnmountingEndsTheModeWithStatusZero) {
  save_config(mnt_);
  DriveProcess& drive = start({"--standalone"});
  ASSERT_TRUE(drive.wait_mounted()) << drive.err();
  // The local folder and the asset cache were created.
  EXPECT_TRUE(fs::is_directory(local_));
  EXPECT_TRUE(fs::is_directory(home_ + "/.config/TessivaultDrive/cache"));
  EXPECT_EQ(drive.unmount_and_wait(), 0) << drive.err();
  EXPECT_EQ(drive.out(), mounting_line(mnt_));
}

TEST_F(StandaloneTest, WithoutConfigurationTheWizardRunsFirstThenTheDriveMounts) {
  svc_.add_folder("/Docs");
  DriveProcess& drive = start({"--standalone"});
  ASSERT_TRUE(wait_for_err(kWizardLines)) << drive.err();
  ASSERT_TRUE(wait_for_loopback_server());
  ASSERT_TRUE(wait_until([&] { return browser_calls() == kWizardUrl; })) << browser_calls();

  auto saved = submit_wizard();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->status, 200);
  ASSERT_TRUE(drive.wait_mounted()) << drive.err();
  ASSERT_TRUE(wait_for_out(mounting_line(mnt_)));
  // The mounted drive lists the service's folders.
  EXPECT_TRUE(fs::is_directory(mnt_ + "/Docs"));

  // The management API now runs in the wizard's place: it has no setup page.
  ASSERT_TRUE(wait_until([] {
    auto page = loopback("/");
    return page.has_value() && page->status == 404;
  }));
  ASSERT_TRUE(loopback("/quit").has_value());
  EXPECT_EQ(drive.wait_exit(), 0) << drive.err();
  EXPECT_EQ(drive.err().rfind(kWizardLines, 0), 0u) << drive.err();
}

TEST_F(StandaloneTest, ASetupThatEndsWithoutATokenExitsWithStatusOne) {
  DriveProcess& drive = start({"--standalone"});
  ASSERT_TRUE(wait_for_err(kWizardLines)) << drive.err();
  ASSERT_TRUE(wait_for_loopback_server());
  // A save without a token ends the wizard all the same.
  auto saved = loopback("/save", httplib::Params{{"mount_point", mnt_}});
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->status, 200);
  EXPECT_EQ(drive.wait_exit(), 1) << drive.err();
  EXPECT_TRUE(wait_for_err(std::string(kWizardLines) + kSetupIncomplete)) << drive.err();
  EXPECT_EQ(drive.out(), "");
  EXPECT_FALSE(is_fuse_mounted(mnt_));
  auto config = load_config();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->mount_point, mnt_);
  EXPECT_EQ(config->token, "");
}

TEST_F(StandaloneTest, AWizardThatCannotListenEndsAsAnUnfinishedSetup) {
  // Another program holds the wizard's port.
  auto holder = listen_loopback(kMgmtPort);
  ASSERT_TRUE(holder.ok()) << holder.error();

  DriveProcess& drive = start({"--standalone"});
  EXPECT_EQ(drive.wait_exit(), 1) << drive.err();
  ASSERT_TRUE(wait_until([&] { return drive.err().ends_with(kSetupIncomplete); })) << drive.err();
  std::string err = drive.err();
  EXPECT_EQ(err.rfind(kWizardLines + "setup server: listen tcp 127.0.0.1:" + std::to_string(kMgmtPort) + ": ", 0), 0u)
      << err;
  EXPECT_EQ(browser_calls(), "");
}

TEST_F(StandaloneTest, MalformedConfigurationStopsWithoutTheWizard) {
  qm::testing::write_file(config_file_path(), "{\"token\": \"abc\",");
  auto expected = load_config();
  ASSERT_FALSE(expected.ok());

  DriveProcess& drive = start({"--standalone"});
  EXPECT_EQ(drive.wait_exit(), 1) << drive.err();
  EXPECT_TRUE(wait_for_err("tessivault-drive: cannot load config: " + expected.error() + "\n"))
      << drive.err();
  // The line names the file, then the decoder's message.
  EXPECT_TRUE(wait_for_err("tessivault-drive: cannot load config: " + config_file_path() + ": [json.exception.", true))
      << drive.err();
  EXPECT_EQ(drive.out(), "");
  EXPECT_EQ(browser_calls(), "");
  EXPECT_FALSE(loopback("/status").has_value());
}

TEST_F(StandaloneTest, AnEmptyMountPointIsHandedOnAndFailsToMount) {
  save_config("");
  DriveProcess& drive = start({"--standalone"});
  EXPECT_EQ(drive.wait_exit(), 1) << drive.err();
  EXPECT_TRUE(wait_for_out(mounting_line(""))) << drive.out();
  EXPECT_TRUE(wait_until([&] {
    return drive.err().ends_with(
        "tessivault-drive: mount failed \u2014 is WinFsp installed?\n"
        "  \u2192 Install FUSE 3 (the fuse3 package) and retry\n");
  })) << drive.err();
  // Nothing was mounted at the default place instead.
  EXPECT_FALSE(is_fuse_mounted(default_mount_point()));
}

TEST_F(StandaloneTest, SetupWithStandaloneRunsOnlyTheWizard) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--setup", "--standalone"}, std::vector<std::string>{"--setup"}}) {
    SCOPED_TRACE(args.size());
    fs::remove_all(home_ + "/.config");
    fs::remove(dir_.sub("browser.log"));
    DriveProcess& drive = start(args);
    ASSERT_TRUE(wait_for_loopback_server()) << drive.err();
    ASSERT_TRUE(wait_until([&] { return browser_calls() == kWizardUrl; })) << browser_calls();
    auto saved = submit_wizard();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->status, 200);
    EXPECT_EQ(drive.wait_exit(), 0) << drive.err();
    EXPECT_EQ(drive.out(), "");
    EXPECT_EQ(drive.err(), "");
    EXPECT_FALSE(is_fuse_mounted(mnt_));
    auto config = load_config();
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->token, svc_.token());
    EXPECT_EQ(config->mount_point, mnt_);
    // The next run's wizard must find the port free again.
    ASSERT_TRUE(wait_until([] { return !loopback("/status").has_value(); }));
  }
}

}  // namespace
}  // namespace tessivault
