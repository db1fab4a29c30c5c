/*
 * Tests rename_no_replace in a fresh temporary folder. A move to a free name succeeds and removes
 * the source. A name already taken by a file, folder or dangling link fails with EEXIST and leaves
 * both sides as they were.
 */
#include "common/rename_no_replace.h"

#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/temp_dir.h"
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class RenameNoReplaceTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(root_ + "/" + name, std::ios::binary) << text;
  }
  // A file that cannot be read reads as empty.
  std::string Read(const std::string& name) { return qm::testing::read_file(root_ + "/" + name).value_or(""); }
  qm::testing::TempDir dir_;
  const std::string root_ = dir_.path().string();
};

TEST_F(RenameNoReplaceTest, MovesIntoAFreePlace) {
  Write("from", "new");
  ASSERT_TRUE(qm::rename_no_replace(root_ + "/from", root_ + "/to").ok());
  EXPECT_EQ(Read("to"), "new");
  EXPECT_FALSE(fs::exists(root_ + "/from"));
}

TEST_F(RenameNoReplaceTest, NeverReplacesWhatIsThere) {
  Write("from", "new");
  Write("file", "the user's");
  fs::create_directory(root_ + "/dir");
  // A link to nothing still takes the name, so it must block the move just as a file does.
  fs::create_symlink("nowhere", root_ + "/dangling");
  for (const char* taken : {"file", "dir", "dangling"}) {
    qm::Status st = qm::rename_no_replace(root_ + "/from", root_ + "/" + taken);
    ASSERT_FALSE(st.ok()) << taken;
    EXPECT_EQ(st.error(), "File exists (os error 17)") << taken;
    // The source is kept after each refusal, so the next taken name is tried with the same file.
    EXPECT_EQ(Read("from"), "new") << taken;
  }
  EXPECT_EQ(Read("file"), "the user's");
  EXPECT_TRUE(fs::is_directory(root_ + "/dir"));
  EXPECT_TRUE(fs::is_symlink(root_ + "/dangling"));
}

}  // namespace
