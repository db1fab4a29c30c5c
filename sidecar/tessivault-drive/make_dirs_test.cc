/*
 * Tests MakeDirs on the modes it gives, on repeat calls, on trailing slashes, and on files in the
 * way.
 */
#include "sidecar/tessivault-drive/make_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "sidecar/tessivault-drive/testing/fuse_mount.h"

namespace tessivault {
namespace {

TEST(MakeDirsTest, CreatesMissingParentsWithTheMode) {
  testing::TempDir tmp;
  // A 022 umask keeps all of 0700, so the exact mode can be checked; the old umask is restored
  // afterwards.
  mode_t old = umask(022);
  std::string deep = tmp.sub("a/b/c");
  ASSERT_TRUE(MakeDirs(deep, 0700).ok());
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MakeDirs(deep, 0700).ok());  // existing: success
  // The trailing slash makes the whole path a repeat of an existing prefix, which mkdir reports as
  // EEXIST.
  EXPECT_TRUE(MakeDirs(deep + "/", 0700).ok());
}

TEST(MakeDirsTest, FailsWhenAFileIsInTheWay) {
  testing::TempDir tmp;
  std::ofstream(tmp.sub("f")) << "x";
  EXPECT_FALSE(MakeDirs(tmp.sub("f"), 0755).ok());
  // A file used as a parent makes mkdir fail, so this is an error rather than EEXIST.
  EXPECT_FALSE(MakeDirs(tmp.sub("f/below"), 0755).ok());
  EXPECT_FALSE(MakeDirs("", 0755).ok());
}

}  // namespace
}  // namespace tessivault
