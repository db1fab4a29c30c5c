// The drive program's command line, run as a real process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sidecar/tessivault-drive/testing/fuse_mount.h"
#include "tests/drive_mount/drive_process.h"

namespace tessivault::testing {
namespace {

const char kTokenLines[] =
    "tessivault-drive: --token is required in sidecar mode\n"
    "  For standalone use: tessivault-drive --standalone\n";

class CommandLineTest : public ::testing::Test {
 protected:
  TempDir home_;
};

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
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run_drive_to_end(c.args, home_.path());
    EXPECT_EQ(r.status.code(), 1);
    EXPECT_EQ(r.err, kTokenLines);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CommandLineTest, ConfigPathPrintsOnlyThePathAndTouchesNothing) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"--config-path"}, {"--config-path", "--standalone"}, {"-setup", "-config-path=true", "--token", "T"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run_drive_to_end(args, home_.path());
    EXPECT_EQ(r.status.code(), 0);
    EXPECT_EQ(r.out, home_.path() + "/.config/TessivaultDrive/config.json\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(home_.path()));
}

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
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    EXPECT_NE(r.err.find("  -token string\n    \tSupabase JWT (required in sidecar mode)\n"), std::string::npos);
    EXPECT_NE(r.err.find("  -api-url string\n    \tAPI base URL (default \""), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CommandLineTest, HelpPrintsTheListAndExitsZero) {
  for (std::string h : {"-h", "-help", "--help"}) {
    auto r = run_drive_to_end({h}, home_.path());
    EXPECT_EQ(r.status.code(), 0) << h;
    EXPECT_EQ(r.err.rfind("Usage of ", 0), 0u) << h;
    for (const char* flag : {"-standalone\n", "-setup\n", "-config-path\n", "-api-url string\n",
                             "-token string\n", "-mount string\n", "-cache-dir string\n"}) {
      EXPECT_NE(r.err.find(std::string("  ") + flag), std::string::npos) << flag;
    }
    EXPECT_NE(r.err.find("Run as standalone daemon \u2014 reads config from AppData"), std::string::npos);
  }
}

TEST_F(CommandLineTest, FailedMountSaysSoWithTheHint) {
  std::ofstream(home_.sub("file")) << "x";
  std::string mount_point = home_.sub("file/mnt");  // cannot be made: a file is in the way
  auto r = run_drive_to_end({"--token", "T", "--mount", mount_point, "--api-url", "http://127.0.0.1:9"}, home_.path());
  EXPECT_EQ(r.status.code(), 1);
  EXPECT_EQ(r.out, "tessivault-drive: mounting at " + mount_point + "\n");
  std::string tail = "tessivault-drive: mount failed\n  \u2192 Install FUSE 3 (the fuse3 package) and retry\n";
  ASSERT_GE(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
}

}  // namespace
}  // namespace tessivault::testing
