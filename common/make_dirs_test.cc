/*
 * Checks that make_dirs creates parents with the given mode, leaves existing folders untouched,
 * and fails with ENOTDIR when a file blocks the path.
 */
#include "common/make_dirs.h"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

class MakeDirsTest : public ::testing::Test {
 protected:
  qm::testing::TempDir dir_;
  // This works only because dir_ is declared first: members are initialised in declaration order,
  // so the temporary folder exists before its path is read.
  const std::string root_ = dir_.path().string();
};

TEST_F(MakeDirsTest, CreatesMissingParentsWithTheMode) {
  // The doubled slash and the trailing slash make make_dirs skip prefixes that end in "/", yet all
  // three folders must still be created.
  const std::string path = root_ + "/a/b//c/";
  ASSERT_TRUE(qm::make_dirs(path, 0700).ok());
  for (const char* d : {"/a", "/a/b", "/a/b/c"}) {
    struct stat st;
    ASSERT_EQ(stat((root_ + d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // Existing folders are fine and keep their permission.
  chmod((root_ + "/a").c_str(), 0755);
  // The target already exists, so make_dirs returns at its first check and the 0755 set on "/a"
  // must survive.
  ASSERT_TRUE(qm::make_dirs(root_ + "/a/b", 0700).ok());
  struct stat st;
  ASSERT_EQ(stat((root_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(MakeDirsTest, AFileInTheWayFails) {
  std::ofstream(root_ + "/file") << "x";
  qm::Status st = qm::make_dirs(root_ + "/file", 0700);
  EXPECT_FALSE(st.ok());
  // 20 is ENOTDIR on Linux. mkdir on the file's path gives EEXIST, and because the path is not a
  // folder the error is turned into ENOTDIR.
  EXPECT_NE(st.error().find("(os error 20)"), std::string::npos) << st.error();
  // Here the file is a parent, so the mkdir on the prefix "…/file" fails the same way before "sub"
  // is reached.
  EXPECT_FALSE(qm::make_dirs(root_ + "/file/sub", 0700).ok());
}

}  // namespace
