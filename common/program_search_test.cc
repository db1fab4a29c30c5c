#include "common/program_search.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

class ProgramSearch : public ::testing::Test {
 protected:
  void write_file(const fs::path& p, fs::perms perms) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, perms);
  }

  testing::TempDir dir_;
  const fs::path& root_ = dir_.path();
};

TEST_F(ProgramSearch, OnlyExecutableRegularFilesCountAndLaterFoldersAreTried) {
  const fs::path a = root_ / "a", b = root_ / "b", c = root_ / "c", d = root_ / "d";
  write_file(a / "claude", fs::perms::owner_read | fs::perms::owner_write);  // not executable
  fs::create_directories(b / "claude");                                      // a folder
  write_file(c / "claude", fs::perms::owner_all);
  write_file(d / "claude", fs::perms::owner_all);
  fs::create_directories(root_ / "link-dir");
  fs::create_symlink(c / "claude", root_ / "link-dir" / "claude");
  const std::string want = (c / "claude").string();

  struct Case {
    std::string path;
    std::optional<std::string> found;
  } cases[] = {
      {a.string() + ":" + b.string() + ":" + c.string(), want},
      {"::" + c.string() + "::" + d.string(), want},
      {c.string() + "/", want},
      {a.string() + ":" + b.string(), std::nullopt},
      {"", std::nullopt},
      {":", std::nullopt},
      // A link to an executable file counts, under the link's own name.
      {(root_ / "link-dir").string() + ":" + d.string(), (root_ / "link-dir" / "claude").string()},
      // A folder whose text holds a NUL byte names no folder (never a cut one).
      {c.string() + std::string("\0x", 2) + ":" + d.string(), (d / "claude").string()},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(find_program_in_path("claude", std::string_view(k.path)), k.found) << k.path;
  }
  // Names that are paths, or hold a NUL byte, are never searched for.
  const std::string root = root_.string(), c_text = c.string();
  EXPECT_EQ(find_program_in_path("c/claude", std::string_view(root)), std::nullopt);
  EXPECT_EQ(find_program_in_path(std::string_view("claude\0x", 8), std::string_view(c_text)), std::nullopt);
  EXPECT_EQ(find_program_in_path("", std::string_view(c_text)), std::nullopt);
}

TEST_F(ProgramSearch, TheCurrentFolderIsSearchedOnlyWhenPathNamesIt) {
  write_file(root_ / "claude", fs::perms::owner_all);
  write_file(root_ / "c" / "claude", fs::perms::owner_all);
  const fs::path old = fs::current_path();
  fs::current_path(root_);
  const std::string empty = (root_ / "empty").string();
  EXPECT_EQ(find_program_in_path("claude", std::string_view(empty)), std::nullopt);
  EXPECT_EQ(find_program_in_path("claude", std::string_view(":")), std::nullopt);
  // Relative folders are taken against the current folder; the find is
  // absolute, so a child started in another folder runs the same file.
  auto normal = [](std::optional<std::string> p) { return p ? fs::path(*p).lexically_normal() : fs::path(); };
  EXPECT_EQ(normal(find_program_in_path("claude", std::string_view("."))), root_ / "claude");
  EXPECT_EQ(normal(find_program_in_path("claude", std::string_view("c"))), root_ / "c" / "claude");
  fs::current_path(old);
}

TEST_F(ProgramSearch, UnsetPathSearchesTheDefaultFolders) {
  // sh is in one of the default folders on every system we run on.
  auto sh = find_program_in_path("sh", std::nullopt);
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->starts_with("/usr/local/bin/") || sh->starts_with("/usr/bin/") || sh->starts_with("/bin/")) << *sh;
}

}  // namespace
}  // namespace qm
