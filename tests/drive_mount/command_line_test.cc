// The drive program's command line, run as a real process.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sidecar/tessivault-drive/testing/fuse_mount.h"
#include "tests/drive_mount/drive_process.h"

namespace tessivault::testing {
namespace {

// The exact stderr every no-token case must produce, byte for byte; both lines end in a newline,
// so an extra or a missing last line fails the comparison.
const char kTokenLines[] =
    "tessivault-drive: --token is required in sidecar mode\n"
    "  For standalone use: tessivault-drive --standalone\n";

// Each test gets a fresh home folder, which is passed to the drive as its home, so anything the
// program reads or writes under its home lands here and goes away with it.
class CommandLineTest : public ::testing::Test {
 protected:
  TempDir home_;
};

// Every argument list below leaves the token unset when parsing ends, so sidecar mode must refuse
// to start: exit 1, only the token lines on stderr, and nothing on stdout.
TEST_F(CommandLineTest, WithoutATokenSidecarModeRefusesToStart) {
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{}},
      {{"--mount", "/nowhere"}},
      {{"stray", "--token", "T"}},         // parsing stops before the token
      {{"--", "--token", "T"}},
      {{"-token="}},
  };
  for (const auto& c : cases) {
    // The cases share one set of expectations, so the printed argument list is what shows which
    // case failed.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run_drive_to_end(c.args, home_.path());
    // Exit 1 marks a refused start; the parse errors in the test below exit 2 instead.
    EXPECT_EQ(r.status.code(), 1);
    EXPECT_EQ(r.err, kTokenLines);
    EXPECT_EQ(r.out, "");
  }
}

// --config-path must win over every other flag it is paired with, including --standalone, -setup
// and a token, and the single-dash and =true spellings must work like the plain one.
TEST_F(CommandLineTest, ConfigPathPrintsOnlyThePathAndTouchesNothing) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"--config-path"}, {"--config-path", "--standalone"}, {"-setup", "-config-path=true", "--token", "T"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run_drive_to_end(args, home_.path());
    EXPECT_EQ(r.status.code(), 0);
    // The expected path is the given home plus .config/TessivaultDrive/config.json and one
    // newline, so the home handed to run_drive_to_end decides where the config lives.
    EXPECT_EQ(r.out, home_.path() + "/.config/TessivaultDrive/config.json\n");
    EXPECT_EQ(r.err, "");
  }
  // This is checked after all three runs: an empty home shows that none of them created the config
  // file or any folder for it.
  EXPECT_TRUE(std::filesystem::is_empty(home_.path()));
}

// An unknown flag, a flag without its value and a bad boolean each exit 2; the first stderr line
// names the problem, and the whole flag list follows it.
TEST_F(CommandLineTest, BadCommandLinesExitTwoWithTheList) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--token"}, "flag needs an argument: -token"},
      {{"--standalone=maybe"}, "invalid boolean value \"maybe\" for -standalone: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    auto r = run_drive_to_end(c.args, home_.path());
    EXPECT_EQ(r.status.code(), 2);
    // Only the text before the first newline is compared; if stderr held no newline, find gives
    // npos and substr keeps the whole text.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    // The token and api-url entries, with their exact indentation and tab, show that the full
    // usage list follows the error line, not the error alone.
    EXPECT_NE(r.err.find("  -token string\n    \tSupabase JWT (required in sidecar mode)\n"), std::string::npos);
    EXPECT_NE(r.err.find("  -api-url string\n    \tAPI base URL (default \""), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
}

// Each of the three spellings of help must exit 0 and write the usage to stderr, starting with
// "Usage of ".
TEST_F(CommandLineTest, HelpPrintsTheListAndExitsZero) {
  for (std::string h : {"-h", "-help", "--help"}) {
    auto r = run_drive_to_end({h}, home_.path());
    EXPECT_EQ(r.status.code(), 0) << h;
    EXPECT_EQ(r.err.rfind("Usage of ", 0), 0u) << h;
    for (const char* flag : {"-standalone\n", "-setup\n", "-config-path\n", "-api-url string\n",
                             "-token string\n", "-mount string\n", "-cache-dir string\n"}) {
      // Each flag is searched for with the two leading spaces of a usage entry, so a mention of
      // the flag elsewhere in the text does not count.
      EXPECT_NE(r.err.find(std::string("  ") + flag), std::string::npos) << flag;
    }
    EXPECT_NE(r.err.find("Run as standalone daemon \u2014 reads config from AppData"), std::string::npos);
  }
}

// The mount point lies under a regular file, so it can never be created; the run still prints its
// "mounting at" line on stdout first, and stderr must end with the failure line and the install
// hint.
TEST_F(CommandLineTest, FailedMountSaysSoWithTheHint) {
  std::ofstream(home_.sub("file")) << "x";
  std::string mount_point = home_.sub("file/mnt");  // cannot be made: a file is in the way
  auto r = run_drive_to_end({"--token", "T", "--mount", mount_point, "--api-url", "http://127.0.0.1:9"}, home_.path());
  EXPECT_EQ(r.status.code(), 1);
  EXPECT_EQ(r.out, "tessivault-drive: mounting at " + mount_point + "\n");
  std::string tail = "tessivault-drive: mount failed\n  \u2192 Install FUSE 3 (the fuse3 package) and retry\n";
  // This guards the substr below, which would throw if stderr were shorter than the expected tail.
  ASSERT_GE(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
}

// How many mounts /proc/self/mountinfo lists at `dir`.
int mounts_at(const std::string& dir) {
  // Each mountinfo line starts with the mount ID, parent ID, major:minor, root and mount point, so
  // the fifth field read is the mount point; it is compared as written, without decoding octal
  // escapes.
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, at;
    fields >> id >> parent >> dev >> root >> at;
    if (at == dir) ++n;
  }
  return n;
}

// A failed mount says first why, in one line that names the mount point, then
// ends with the lines every failed mount ends with.
TEST_F(CommandLineTest, FailedMountGivesTheRealCauseFirst) {
  // Real mounts need /dev/fuse open for reading and writing; without that the test is skipped, not
  // failed.
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  const std::string tail = "tessivault-drive: mount failed\n  \u2192 Install FUSE 3 (the fuse3 package) and retry\n";
  // Folders a user other than root (nobody) can reach.
  std::filesystem::permissions(home_.path(), std::filesystem::perms::all);
  std::ofstream(home_.sub("file")) << "x";
  std::filesystem::create_directories(home_.sub("roots"));
  std::filesystem::create_directories(home_.sub("nobodys"));
  // roots stays with the test's user while nobodys is handed to uid and gid 65534, so the two runs
  // as that user stop at different checks: ownership of the folder for one, and access to
  // /dev/fuse for the other.
  ASSERT_EQ(::chown(home_.sub("nobodys").c_str(), 65534, 65534), 0);

  FakeAssetService service;
  service.add_file("/hello.txt", "hello");
  const std::string busy = home_.sub("busy");
  // This drive stays mounted at busy through every case, so the "a drive's mount" case finds a
  // live FUSE mount there; the end of the test checks that it still serves.
  auto first = start_sidecar(service, home_.path(), busy);

  struct stat dev {};
  // The FUSE-out-of-reach case can only fail the way it expects when /dev/fuse grants others no
  // permission bits; otherwise that case is marked skip.
  const bool fuse_closed_to_others = ::stat("/dev/fuse", &dev) == 0 && (dev.st_mode & S_IRWXO) == 0;
  struct Case {
    std::string what, mount_point, cause;
    bool as_nobody = false;
    bool skip = false;
  } cases[] = {
      {"a regular file", home_.sub("file"), "it is not a folder; give a folder (or a path that does not exist yet)"},
      {"a path under a file", home_.sub("file/mnt"),
       "it cannot be made as a folder (Not a directory (os error 20)); give a folder (or a path that does not "
       "exist yet)"},
      {"a drive's mount", busy,
       "it is busy: a FUSE file system (another drive?) is mounted there; stop that drive or take it down "
       "with `fusermount3 -u " + busy + "`, or choose another folder"},
      {"another user's folder", home_.sub("roots"),
       "it is not yours to mount on (Permission denied (os error 13)); give a folder you own", true},
      {"FUSE out of reach", home_.sub("nobodys"),
       "FUSE is missing: /dev/fuse: Permission denied (os error 13); load the fuse module (modprobe fuse) or, "
       "in a container, pass /dev/fuse in",
       true, !fuse_closed_to_others},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Switching to another user needs root, so the as_nobody cases are passed over when the test
    // does not run as root.
    if (c.skip || (c.as_nobody && ::geteuid() != 0)) continue;
    const std::vector<std::string> args{"--token", "T", "--mount", c.mount_point, "--api-url", service.base_url()};
    std::optional<int> code;
    std::string out, err;
    if (c.as_nobody) {
      // setpriv sets the real and effective uid and gid to 65534 and drops every supplementary
      // group, then runs the drive binary with the same arguments; HOME and XDG_CONFIG_HOME are
      // set to the test's home for that run.
      std::vector<std::string> wrapped{"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                       TESSIVAULT_DRIVE_EXE};
      wrapped.insert(wrapped.end(), args.begin(), args.end());
      auto run = qm::run_process("setpriv", wrapped,
                                 {{"HOME", home_.path()}, {"XDG_CONFIG_HOME", home_.sub(".config")}});
      ASSERT_TRUE(run.ok()) << run.error();
      code = run->status.code();
      out = run->out;
      err = run->err;
    } else {
      // With a deadline: a drive that mounted after all would run on.
      DriveProcess drive(args, home_.path(), c.mount_point);
      // If no exit code is obtained, code stays empty, and the comparison with 1 below fails.
      code = drive.wait_exit();
      // Both outputs are read by threads of their own: wait for the end of each.
      EXPECT_TRUE(wait_until([&] { return drive.err().ends_with(tail) && drive.out().ends_with("\n"); }))
          << drive.out() << drive.err();
      out = drive.out();
      err = drive.err();
    }
    // Whichever way it ran, each case must exit 1, print only the mounting line on stdout, and on
    // stderr give one cause line naming the mount point followed by the shared tail.
    EXPECT_EQ(code, std::optional<int>(1));
    EXPECT_EQ(out, "tessivault-drive: mounting at " + c.mount_point + "\n");
    EXPECT_EQ(err, "tessivault-drive: cannot mount at " + c.mount_point + ": " + c.cause + "\n" + tail);
  }
  // The second drive stacked nothing on the first, which still serves.
  EXPECT_EQ(mounts_at(busy), 1);
  EXPECT_TRUE(is_fuse_mounted(busy));
  // Reading hello.txt through busy shows that the first drive still answers requests after all the
  // failed runs.
  std::ifstream hello(busy + "/hello.txt");
  std::string text;
  std::getline(hello, text);
  EXPECT_EQ(text, "hello");
}

}  // namespace
}  // namespace tessivault::testing
