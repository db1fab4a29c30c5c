/*
 * Tests replace_file on contents, mode, links and failures, each in its own temporary folder. Also
 * checks that create_beside retries on EEXIST and hands any other error on unchanged.
 */
#include "common/replace_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Used to show that no .part temporary was left beside the target.
size_t entry_count(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ReplaceFile, ReplacesWithTheModeAndLeavesNothingBeside) {
  testing::TempDir dir;
  const std::string path = dir.sub("f.json");
  // The second pass replaces an existing file, so both making and overwriting are covered.
  for (const std::string text : {"first", "second"}) {
    ASSERT_TRUE(replace_file(path, text, 0600).ok());
    EXPECT_EQ(testing::read_file(path), text);
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only f.json remains: each temporary was renamed away.
  EXPECT_EQ(entry_count(dir.path()), 1u);
}

TEST(ReplaceFile, ALinkAtThePlaceIsReplacedNotWrittenThrough) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "target", "kept");
  // After the call, link is a plain file with the new text, and target keeps "kept".
  ASSERT_EQ(::symlink("target", dir.sub("link").c_str()), 0);
  ASSERT_TRUE(replace_file(dir.sub("link"), "new", 0644).ok());
  EXPECT_EQ(testing::read_file(dir.path() / "target"), "kept");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(testing::read_file(dir.path() / "link"), "new");
}

TEST(ReplaceFile, FailuresKeepTheirErrnoAndLeaveNoTemporaryFile) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "folder" / "inside");
  // The temporary is made and written first. Renaming a file over a folder then fails with EISDIR,
  // and rename_over removes the temporary.
  Status over_folder = replace_file(dir.sub("folder"), "x", 0600);
  EXPECT_FALSE(over_folder.ok());
  EXPECT_EQ(over_folder.code(), EISDIR);
  EXPECT_EQ(over_folder.error(), "Is a directory (os error 21)");
  // One entry, the folder itself: no temporary is left.
  EXPECT_EQ(entry_count(dir.path()), 1u);

  // Here open fails inside create_beside, so the error comes back with ENOENT.
  Status no_folder = replace_file(dir.sub("missing/f"), "x", 0600);
  EXPECT_EQ(no_folder.code(), ENOENT);
}

TEST(CreateBeside, TriesAnotherNameWhileTheFirstIsTaken) {
  testing::TempDir dir;
  int calls = 0;
  auto made = create_beside(dir.sub("t"), [&](const std::string& tmp) -> Status {
    ++calls;
    EXPECT_EQ(fs::path(tmp).parent_path(), dir.path());
    EXPECT_TRUE(fs::path(tmp).filename().string().starts_with(".t.")) << tmp;
    // The first two calls report EEXIST, so the third name is the one kept.
    if (calls < 3) return Err("taken", EEXIST);
    return Status::Ok();
  });
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(calls, 3);

  // An error other than EEXIST stops at once, keeping its own text and errno.
  auto refused = create_beside(dir.sub("t"), [](const std::string&) -> Status { return Err("no", EACCES); });
  EXPECT_EQ(refused.error(), "no");
  EXPECT_EQ(refused.code(), EACCES);
}

}  // namespace
}  // namespace qm
