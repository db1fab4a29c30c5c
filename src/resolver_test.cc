/*
 * Checks the two-candidate lookup of resolve_sidecar_path_in over a temporary root, where app/
 * holds the executable's folder and tree/binaries is the build tree. It then checks
 * resolve_sidecar_path through the test folder variable. Each test creates only the entries it
 * needs, so the missing cases see empty folders.
 */
#include "src/resolver.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "app");
    fs::create_directories(root_ / "tree" / "binaries");
  }
  // Writes one byte so that the file exists.
  void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  std::string exe() const { return (root_ / "app" / "quillmere").string(); }
  std::string tree() const { return (root_ / "tree").string(); }
  testing::TempDir dir_;
  // A reference into dir_. It is valid because dir_ is declared, and so constructed, first.
  const fs::path& root_ = dir_.path();
};

TEST_F(ResolverTest, BesideTheExecutableWinsOverTheBuildTree) {
  touch(root_ / "app" / "ollama");
  touch(root_ / "tree" / "binaries" / "ollama-x86_64-unknown-linux-gnu");
  auto r = resolve_sidecar_path_in("ollama", exe(), tree());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (root_ / "app" / "ollama").string());
}

TEST_F(ResolverTest, OnlyTheBuildTreeCandidate) {
  touch(root_ / "tree" / "binaries" / "tessivault-drive-x86_64-unknown-linux-gnu");
  auto r = resolve_sidecar_path_in("tessivault-drive", exe(), tree());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (root_ / "tree" / "binaries" / "tessivault-drive-x86_64-unknown-linux-gnu").string());
}

// Existence is checked with links followed and for any file type, so a folder counts as found.
TEST_F(ResolverTest, AFolderCountsAsFound) {
  fs::create_directories(root_ / "app" / "ollama");
  auto r = resolve_sidecar_path_in("ollama", exe(), tree());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (root_ / "app" / "ollama").string());
}

// The link is followed to a target that does not exist, and the build tree is empty, so the lookup
// fails.
TEST_F(ResolverTest, DanglingLinkCountsAsMissing) {
  fs::create_symlink(root_ / "nowhere", root_ / "app" / "ollama");
  auto r = resolve_sidecar_path_in("ollama", exe(), tree());
  ASSERT_FALSE(r.ok());
}

TEST_F(ResolverTest, NeitherCandidate) {
  auto r = resolve_sidecar_path_in("ollama", exe(), tree());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ollama binary not found \xE2\x80\x94 run sidecar/ollama/build.sh first");
  auto d = resolve_sidecar_path_in("tessivault-drive", exe(), tree());
  EXPECT_EQ(d.error(),
            "tessivault-drive binary not found \xE2\x80\x94 run sidecar/tessivault-drive/build.sh first");
}

// A path without a folder part is refused before any candidate is checked.
TEST_F(ResolverTest, NoParentFolder) {
  auto r = resolve_sidecar_path_in("ollama", "quillmere", tree());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot resolve exe directory");
}

// The program is missing, then present, then removed again. Each answer follows the disk, which
// shows every call looks anew. The variable is cleared at the end.
TEST_F(ResolverTest, NothingIsCachedAndTheTestFolderStandsInForTheExecutable) {
  setenv("QUILLMERE_TEST_EXE_DIR", (root_ / "app").c_str(), 1);
  EXPECT_FALSE(resolve_sidecar_path("qm-fake-program").ok());
  touch(root_ / "app" / "qm-fake-program");
  auto r = resolve_sidecar_path("qm-fake-program");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (root_ / "app" / "qm-fake-program").string());
  fs::remove(root_ / "app" / "qm-fake-program");
  EXPECT_FALSE(resolve_sidecar_path("qm-fake-program").ok());
  unsetenv("QUILLMERE_TEST_EXE_DIR");
}

}  // namespace
}  // namespace qm
