/*
 * Tests the drive_mount, drive_status and drive_unmount commands through a TestApp against the
 * shell script kFakeDrive, installed as tessivault-drive in the bin folder that SetUp names in
 * QUILLMERE_TEST_EXE_DIR. Each start of the script leaves an args.N and a pid.N file in that
 * folder, so args_of reads back the argument vector of the N-th start and starts counts how many
 * starts have finished. HOME and XDG_CACHE_HOME are moved under the temporary folder, which fixes
 * where the dam-cache folder lands. TearDown unmounts after every test, which kills a script still
 * sleeping.
 */
#include "src/drive_control.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/eventually.h"
#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"
#include "src/testing/test_app.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in drive program: records its arguments (one per line, each
// followed by "|"), one file per start, renamed into place once whole so a
// reader never sees part of it; then sleeps until killed, or exits
// at once when the folder holds "exit-now".
constexpr const char* kFakeDrive = R"SH(#!/bin/sh
dir=$(dirname "$0")
n=$(ls "$dir"/args.* 2>/dev/null | wc -l)
for a in "$@"; do printf '%s|\n' "$a"; done > "$dir/.args.$n"
mv "$dir/.args.$n" "$dir/args.$n"
echo $$ > "$dir/pid.$n"
[ -e "$dir/exit-now" ] && exit 3
exec sleep 600
)SH";

// Member order matters: root_ is a reference into dir_ and bin_ is built from root_, so both must
// stay declared after dir_.
class DriveControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    env_.set("QUILLMERE_TEST_EXE_DIR", bin_.string());
    // The space in "cache home" puts a space into the cache path, which ExactArgumentVector
    // expects to arrive as one argument.
    env_.set("HOME", root_.string());
    env_.set("XDG_CACHE_HOME", (root_ / "cache home").string());
  }
  // With nothing mounted the unmount answers null, so this is harmless after tests that never
  // mount.
  void TearDown() override { (void)t_.call("drive_unmount"); }
  void install_fake() {
    const fs::path p = bin_ / "tessivault-drive";
    std::ofstream(p) << kFakeDrive;
    // Without the execute bit the start fails with "Permission denied", which
    // StartFailureKeepsTheStateEmpty relies on.
    fs::permissions(p, fs::perms::owner_all);
  }
  // The arguments of the n-th start, once written.
  std::vector<std::string> args_of(int n) {
    const fs::path p = bin_ / ("args." + std::to_string(n));
    // Polls every 10ms for up to 20s because the script writes its file after drive_mount has
    // already answered.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      std::ifstream in(p);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A missing file reads as empty, and the rename means a present file is already whole; the
      // final newline shows it holds at least one argument.
      if (!all.empty() && all.back() == '\n') {
        std::vector<std::string> out;
        size_t start = 0, bar;
        // Splits on "|\n", so "--token|\nt|\n" gives {"--token", "t"} and an empty argument "|\n"
        // gives "".
        while ((bar = all.find("|\n", start)) != std::string::npos) {
          out.push_back(all.substr(start, bar - start));
          start = bar + 2;
        }
        return out;
      }
      std::this_thread::sleep_for(10ms);
    }
    // A timeout answers an empty list, which callers test with EXPECT_FALSE(...empty()).
    return {};
  }
  int starts() {
    int n = 0;
    // The script's unfinished ".args.N" file starts with "." and the pid.N files have another
    // prefix, so neither is counted.
    for (auto& e : fs::directory_iterator(bin_)) n += e.path().filename().string().rfind("args.", 0) == 0;
    return n;
  }
  Json call(const std::string& cmd, Json args = Json::object()) {
    auto r = t_.call(cmd, std::move(args));
    EXPECT_TRUE(r.has_value());
    // Wrapping errors as {"error": value} lets one EXPECT_EQ check either outcome.
    return r->ok ? r->value : Json{{"error", r->value}};
  }
  // Polls drive_status until it answers "unmounted".
  bool becomes_unmounted() {
    // Polling is needed because the script's exit happens in the background.
    return testing::eventually([&] { return call("drive_status") == "unmounted"; });
  }

  testing::TempDir dir_;
  const fs::path& root_ = dir_.path();
  const fs::path bin_ = root_ / "bin";
  testing::ScopedEnv env_;
  TestApp t_;
};

TEST_F(DriveControlTest, BeforeAnyMount) {
  EXPECT_EQ(call("drive_status"), "unmounted");
  EXPECT_EQ(call("drive_unmount"), nullptr);
}

TEST_F(DriveControlTest, MountTwiceStartsOneChild) {
  install_fake();
  EXPECT_EQ(call("drive_mount", {{"token", "t"}, {"mountPoint", "/m"}}), nullptr);
  // The second mount sees the held child and starts nothing.
  EXPECT_EQ(call("drive_mount", {{"token", "t"}, {"mountPoint", "/m"}}), (Json{{"error", "already_mounted"}}));
  EXPECT_FALSE(args_of(0).empty());
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(call("drive_status"), "mounted");
  EXPECT_EQ(call("drive_unmount"), nullptr);
  EXPECT_EQ(call("drive_status"), "unmounted");
}

TEST_F(DriveControlTest, ConcurrentMountsStartAtMostOne) {
  install_fake();
  std::vector<std::thread> threads;
  std::atomic<int> nulls{0};
  // Six racing mounts: the lock held across spawning leaves exactly one of them answering null.
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto r = t_.call("drive_mount", {{"token", "t"}, {"mountPoint", "/m"}});
      if (r && r->ok) ++nulls;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(nulls.load(), 1);
  // Waits for the one start to finish writing, so starts() does not count 0 too early.
  args_of(0);
  EXPECT_EQ(starts(), 1);
}

TEST_F(DriveControlTest, ExactArgumentVector) {
  install_fake();
  // An empty token and a mount point with a space must each arrive as a single argument.
  ASSERT_EQ(call("drive_mount", {{"token", ""}, {"mountPoint", "/mnt/my drive"}}), nullptr);
  const std::string cache = (root_ / "cache home" / t_.app().config().identifier / "dam-cache").string();
  EXPECT_EQ(args_of(0), (std::vector<std::string>{"--token", "", "--mount", "/mnt/my drive", "--api-url",
                                                  t_.app().config().web_origin, "--cache-dir", cache}));
  EXPECT_TRUE(fs::is_directory(cache));
}

// The drive cache holds copies of the user's assets: the user's alone, also
// when an earlier run made it open to others.
TEST_F(DriveControlTest, TheCacheFolderIsTheUsersAlone) {
  install_fake();
  const fs::path cache = root_ / "cache home" / t_.app().config().identifier / "dam-cache";
  // Under umask 022 a fresh folder would be 0755; the check below shows the mount replaces that
  // with owner_all.
  mode_t old_mask = ::umask(022);
  ASSERT_EQ(call("drive_mount", {{"token", "t"}, {"mountPoint", "/m"}}), nullptr);
  ::umask(old_mask);
  args_of(0);
  EXPECT_EQ(fs::status(cache).permissions(), fs::perms::owner_all);
  EXPECT_EQ(call("drive_unmount"), nullptr);

  // Opens the folder up again to check that a later mount restores owner_all over an existing
  // folder.
  fs::permissions(cache, fs::perms(0755));
  ASSERT_EQ(call("drive_mount", {{"token", "t"}, {"mountPoint", "/m"}}), nullptr);
  args_of(1);
  EXPECT_EQ(fs::status(cache).permissions(), fs::perms::owner_all);
}

TEST_F(DriveControlTest, EmptyMountPointAndNoCacheFolderWhenUnknown) {
  install_fake();
  // With neither variable set the test expects no cache folder, so no "--cache-dir" pair is
  // passed.
  env_.unset("XDG_CACHE_HOME");
  env_.unset("HOME");
  ASSERT_EQ(call("drive_mount", {{"token", "tok en"}, {"mountPoint", ""}}), nullptr);
  EXPECT_EQ(args_of(0), (std::vector<std::string>{"--token", "tok en", "--mount", "", "--api-url",
                                                  t_.app().config().web_origin}));
}

TEST_F(DriveControlTest, ResolverFailureCreatesNothing) {
  // No install_fake here, so the resolver fails before any cache folder is made.
  auto r = call("drive_mount", {{"token", "t"}, {"mountPoint", "/m"}});
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["error"].get<std::string>().rfind("tessivault-drive binary not found", 0), 0u) << r;
  EXPECT_FALSE(fs::exists(root_ / "cache home"));
  EXPECT_EQ(call("drive_status"), "unmounted");
}

TEST_F(DriveControlTest, StartFailureKeepsTheStateEmpty) {
  std::ofstream(bin_ / "tessivault-drive") << "not a program";  // no execute bit
  auto r = call("drive_mount", {{"token", "t"}, {"mountPoint", "/m"}});
  EXPECT_EQ(r, (Json{{"error", "failed to spawn tessivault-drive: Permission denied (os error 13)"}}));
  EXPECT_EQ(call("drive_status"), "unmounted");
}

TEST_F(DriveControlTest, ChildThatEndsByItselfCountsUntilStatusSeesIt) {
  install_fake();
  // With "exit-now" present the script exits 3 right after writing its files.
  std::ofstream(bin_ / "exit-now") << "";
  ASSERT_EQ(call("drive_mount", {{"token", "t"}, {"mountPoint", "/m"}}), nullptr);
  args_of(0);
  // Still held, ended or not.
  EXPECT_EQ(call("drive_mount", {{"token", "t"}, {"mountPoint", "/m"}}), (Json{{"error", "already_mounted"}}));
  ASSERT_TRUE(becomes_unmounted());
  // Removed so that the second start sleeps instead of exiting.
  fs::remove(bin_ / "exit-now");
  EXPECT_EQ(call("drive_mount", {{"token", "t"}, {"mountPoint", "/m"}}), nullptr);
  EXPECT_FALSE(args_of(1).empty());
  EXPECT_EQ(starts(), 2);
}

TEST_F(DriveControlTest, UnmountOfAnEndedChild) {
  install_fake();
  std::ofstream(bin_ / "exit-now") << "";
  ASSERT_EQ(call("drive_mount", {{"token", "t"}, {"mountPoint", "/m"}}), nullptr);
  args_of(0);
  // Gives the script time to end, so the unmount kills an already ended child.
  std::this_thread::sleep_for(200ms);  // let it end; the result is the same either way
  EXPECT_EQ(call("drive_unmount"), nullptr);
  EXPECT_EQ(call("drive_status"), "unmounted");
}

TEST_F(DriveControlTest, UnmountKillsTheChild) {
  install_fake();
  ASSERT_EQ(call("drive_mount", {{"token", "t"}, {"mountPoint", "/m"}}), nullptr);
  args_of(0);
  // The fake writes its process id after its arguments.
  int pid = 0;
  // The pid file is written after the args rename, so it needs its own wait.
  ASSERT_TRUE(testing::eventually([&] {
    std::ifstream(bin_ / "pid.0") >> pid;
    return pid > 0;
  }));
  // Signal 0 only checks that the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(call("drive_unmount"), nullptr);
  EXPECT_EQ(call("drive_status"), "unmounted");
  // Killed, and reaped in the background: the process disappears.
  EXPECT_TRUE(testing::eventually([pid] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

}  // namespace
}  // namespace qm
