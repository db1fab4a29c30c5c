/*
 * Checks list_folder on a temporary folder: links to folders and dangling links are not folders,
 * and a missing path or a file fails with its errno.
 */
#include "common/list_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/temp_dir.h"

namespace qm {
namespace {

TEST(ListFolder, EntriesWithTheirOwnType) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "file", "x");
  ASSERT_EQ(::mkdir(dir.sub("folder").c_str(), 0700), 0);
  // The relative target resolves inside the temporary folder, so this link points at a real
  // folder.
  ASSERT_EQ(::symlink("folder", dir.sub("link").c_str()), 0);
  ASSERT_EQ(::symlink("missing", dir.sub("dangling").c_str()), 0);

  auto listed = list_folder(dir.path().string());
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::pair<std::string, bool>> got;
  for (const FolderEntry& e : *listed) got.emplace_back(e.name, e.is_dir);
  // Sorted before comparing, since readdir gives entries in no set order.
  std::sort(got.begin(), got.end());
  // A link to a folder is not a folder; "." and ".." are left out.
  const std::vector<std::pair<std::string, bool>> want = {
      {"dangling", false}, {"file", false}, {"folder", true}, {"link", false}};
  EXPECT_EQ(got, want);
}

TEST(ListFolder, AFolderThatCannotBeOpenedGivesItsErrno) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "file", "x");
  struct Case {
    std::string path;
    int code;
  } cases[] = {{dir.sub("missing"), ENOENT}, {dir.sub("file"), ENOTDIR}};
  for (const Case& c : cases) {
    auto listed = list_folder(c.path);
    ASSERT_FALSE(listed.ok()) << c.path;
    // The kind carried is the errno opendir failed with.
    EXPECT_EQ(listed.code(), c.code) << c.path;
  }
}

}  // namespace
}  // namespace qm
