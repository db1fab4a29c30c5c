/*
 * Checks the two GPU-library extraction calls against real archives. gpu_lib_relative_name is
 * tested on its own, as a table that maps an archive entry name to the path it would be installed
 * under, or to nothing. The GpuArchiveTest fixture gives each test a fresh root, with
 * app/lib/ollama as the destination and tmp/ollama-gpu-libs.zip as the archive. Each test writes
 * an archive there with the fixture helpers and calls extract_gpu_libs. It then checks the
 * destination and, through outside(), that nothing appeared anywhere else under the root.
 */
#include "src/gpu_archive.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "src/testing/sandbox.h"
#include "tests/gpu/archive_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveFormat;
using testing::dir;
using testing::file;
using testing::hardlink;
using testing::symlink;
using testing::Sandbox;
using testing::tree;
using testing::write_archive;

// By this table, the lib/ollama prefix matches in any letter case but only at the very start of
// the name, and . and .. parts are resolved. A name that resolves to the folder itself, to
// somewhere above it, or to an empty file name has no result.
TEST(GpuLibRelativeNameTest, EntryRules) {
  const struct {
    const char* full_name;
    const char* rel;  // nullptr: not installed
  } cases[] = {
      {"lib/ollama/libggml-base.so", "libggml-base.so"},
      {"LIB/OLLAMA/cuda_v13/libcublas.so.13", "cuda_v13/libcublas.so.13"},
      {"Lib/Ollama/cuda_v12/x.so", "cuda_v12/x.so"},
      {"lib/ollama/a/../b.so", "b.so"},
      {"lib/ollama/x/./y", "x/y"},
      {"lib/ollama/.hidden", ".hidden"},
      // Folders: the file name is empty.
      {"lib/ollama/", nullptr},
      {"lib/ollama/cuda_v12/", nullptr},
      // Outside the tree.
      {"lib/ollama", nullptr},
      {"lib/ollamax/y", nullptr},
      {"bin/ollama", nullptr},
      {"./lib/ollama/a.so", nullptr},
      {"other/lib/ollama/a.so", nullptr},
      {"", nullptr},
      // Names that would leave the GPU-library folder, or name it.
      {"lib/ollama/../escape", nullptr},
      {"lib/ollama/a/../../escape", nullptr},
      {"lib/ollama//etc/passwd", nullptr},
      {"lib/ollama/.", nullptr},
      {"lib/ollama/..", nullptr},
      {"lib/ollama/a/..", nullptr},
      {"lib/ollama/a/.", nullptr},
  };
  for (const auto& c : cases) {
    const auto rel = gpu_lib_relative_name(c.full_name);
    if (c.rel) {
      ASSERT_TRUE(rel.has_value()) << c.full_name;
      EXPECT_EQ(rel->string(), c.rel) << c.full_name;
    } else {
      // The streamed message is evaluated only when the expectation fails, which is when rel holds
      // a value, so rel->string() always has a value to read.
      EXPECT_FALSE(rel.has_value()) << c.full_name << " -> " << rel->string();
    }
  }
}

class GpuArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The destination is not created here; some tests check that extraction alone creates it, or
    // leaves it absent.
    dest_ = root_ / "app" / "lib" / "ollama";
    archive_ = root_ / "tmp" / "ollama-gpu-libs.zip";
    fs::create_directories(archive_.parent_path());
  }

  // Everything under the test's root except the archive and the GPU-library folder.
  std::vector<std::string> outside() const {
    std::vector<std::string> out;
    for (const auto& p : tree(root_)) {
      // rfind at position 0 is a prefix test, so the destination folder and everything below it
      // are skipped.
      if (p == "tmp" || p == "tmp/ollama-gpu-libs.zip" || p == "app" || p == "app/lib" ||
          p.rfind("app/lib/ollama", 0) == 0) {
        continue;
      }
      out.push_back(p);
    }
    return out;
  }

  testing::TempDir dir_;
  // dir_ is declared before root_, so the temporary folder exists when root_ is bound to its path.
  const fs::path& root_ = dir_.path();
  fs::path dest_, archive_;
};

TEST_F(GpuArchiveTest, InstallsTheTreeReplacesFilesAndKeepsTheRest) {
  ::qm::testing::write_file(dest_ / "cuda_v12" / "libggml-cuda.so", "old");
  ::qm::testing::write_file(dest_ / "keep.txt", "keep");
  // The expected tree shows what the rules do to these entries. The bin/ and other/ entries are
  // outside the tree, and the three names with .. or // are refused. The folder entry without a
  // trailing slash and the hard link leave nothing. The later of the two twice entries wins, and
  // keep.txt, which the archive does not name, survives.
  write_archive(archive_, {
                              file("bin/ollama", "program"),
                              dir("lib/ollama/"),
                              dir("lib/ollama/cuda_v12/"),
                              file("lib/ollama/cuda_v12/libggml-cuda.so", "new"),
                              file("lib/ollama/libggml-base.so", "base", 0755),
                              file("LIB/OLLAMA/cuda_v13/libcublas.so.13", "caps"),
                              file("lib/ollama/../../escaped.txt", "x"),
                              file("lib/ollama/../../../escaped.txt", "x"),
                              file("lib/ollama//abs.txt", "x"),
                              file("other/lib/ollama/x", "x"),
                              dir("lib/ollama/cuda_v13/dir-without-slash"),
                              file("lib/ollama/twice", "first"),
                              file("lib/ollama/twice", "second"),
                              hardlink("lib/ollama/hard", "lib/ollama/twice"),
                          });
  ASSERT_TRUE(extract_gpu_libs(archive_, dest_).ok());

  EXPECT_EQ(tree(dest_), (std::vector<std::string>{"cuda_v12", "cuda_v12/libggml-cuda.so", "cuda_v13",
                                                   "cuda_v13/libcublas.so.13", "keep.txt", "libggml-base.so",
                                                   "twice"}));
  EXPECT_EQ(::qm::testing::read_file(dest_ / "cuda_v12" / "libggml-cuda.so"), "new");
  EXPECT_EQ(::qm::testing::read_file(dest_ / "cuda_v13" / "libcublas.so.13"), "caps");
  EXPECT_EQ(::qm::testing::read_file(dest_ / "keep.txt"), "keep");
  EXPECT_EQ(::qm::testing::read_file(dest_ / "twice"), "second");
  struct stat st;
  ASSERT_EQ(::stat((dest_ / "libggml-base.so").c_str(), &st), 0);
  // The owner-execute bit from the entry's 0755 mode survives installation.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(outside(), std::vector<std::string>{});
  // The doubled-slash name must not end up at the filesystem root either.
  EXPECT_FALSE(fs::exists("/abs.txt"));
}

TEST_F(GpuArchiveTest, ALinkAtTheTargetIsReplacedNeverWrittenThrough) {
  ::qm::testing::write_file(root_ / "victim", "untouched");
  fs::create_directories(dest_);
  // The link at the destination points outside it; extraction must replace the link with a regular
  // file and leave the victim's contents as they were.
  fs::create_symlink(root_ / "victim", dest_ / "libggml-base.so");
  write_archive(archive_, {file("lib/ollama/libggml-base.so", "library")});
  ASSERT_TRUE(extract_gpu_libs(archive_, dest_).ok());
  EXPECT_EQ(::qm::testing::read_file(root_ / "victim"), "untouched");
  EXPECT_FALSE(fs::is_symlink(dest_ / "libggml-base.so"));
  EXPECT_EQ(::qm::testing::read_file(dest_ / "libggml-base.so"), "library");
}

TEST_F(GpuArchiveTest, OnlyLinksToASiblingAreCreated) {
  fs::create_directories(root_ / "outside");
  // Only the first link, whose target is a plain name in its own folder, is created. The others
  // point above lib/ollama, to an absolute path, or through .., and are refused. The two pwned
  // entries come after refused links, so they land under lib/ollama and not in outside.
  write_archive(archive_, {
                              file("lib/ollama/cuda_v12/libcudart.so.12.8.90", "rt"),
                              symlink("lib/ollama/cuda_v12/libcudart.so.12", "libcudart.so.12.8.90"),
                              symlink("lib/ollama/up", "../../../outside"),
                              symlink("lib/ollama/abs", (root_ / "outside").string()),
                              symlink("lib/ollama/deep", "cuda_v12/../.."),
                              symlink("lib/ollama/dot", ".."),
                              // Written through where the refused links would have been.
                              file("lib/ollama/up/pwned", "x"),
                              file("lib/ollama/abs/pwned", "x"),
                          });
  ASSERT_TRUE(extract_gpu_libs(archive_, dest_).ok());
  EXPECT_TRUE(fs::is_symlink(dest_ / "cuda_v12" / "libcudart.so.12"));
  EXPECT_EQ(fs::read_symlink(dest_ / "cuda_v12" / "libcudart.so.12"), "libcudart.so.12.8.90");
  EXPECT_EQ(::qm::testing::read_file(dest_ / "cuda_v12" / "libcudart.so.12"), "rt");
  // symlink_status reports a dangling link as present, so this checks that no link of that name
  // exists at all.
  for (const char* refused : {"deep", "dot"}) EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / refused)));
  EXPECT_FALSE(fs::is_symlink(dest_ / "up"));
  EXPECT_EQ(::qm::testing::read_file(dest_ / "up" / "pwned"), "x");
  EXPECT_EQ(tree(root_ / "outside"), std::vector<std::string>{});
  // The only thing outside the tree is the folder the test made, still empty.
  EXPECT_EQ(outside(), std::vector<std::string>{"outside"});
}

TEST_F(GpuArchiveTest, ZipArchivesFollowTheSameRules) {
  ::qm::testing::write_file(dest_ / "keep.txt", "keep");
  // These are the same kinds of names as in the tar test, written as zip entries: a mixed-case
  // prefix, a program outside the tree and an escaping name.
  write_archive(archive_,
                {dir("lib/ollama/cuda_v12/"),
                 file("lib/ollama/cuda_v12/a.dll", "a"),
                 file("Lib/Ollama/b.dll", "b"),
                 file("ollama.exe", "program"),
                 file("lib/ollama/../../escaped.txt", "x")},
                ArchiveFormat::kZip);
  ASSERT_TRUE(extract_gpu_libs(archive_, dest_).ok());
  EXPECT_EQ(tree(dest_), (std::vector<std::string>{"b.dll", "cuda_v12", "cuda_v12/a.dll", "keep.txt"}));
  EXPECT_EQ(outside(), std::vector<std::string>{});
}

// Success with nothing to install leaves the destination folder uncreated.
TEST_F(GpuArchiveTest, AnArchiveWithoutTheTreeSucceedsAndWritesNothing) {
  write_archive(archive_, {file("bin/ollama", "program"), file("lib/other/x.so", "x")});
  ASSERT_TRUE(extract_gpu_libs(archive_, dest_).ok());
  EXPECT_FALSE(fs::exists(dest_));
}

TEST_F(GpuArchiveTest, WhatIsNoArchiveFailsAndWritesNothing) {
  const struct {
    const char* what;
    const char* contents;  // nullptr: no file at all
  } cases[] = {{"an error page", "Not Found"}, {"an empty file", ""}, {"a missing file", nullptr}};
  for (const auto& c : cases) {
    // The archive is removed before each case so the missing-file case has no file left over from
    // the case before; remove on an absent path just returns false.
    fs::remove(archive_);
    if (c.contents) ::qm::testing::write_file(archive_, c.contents);
    const Status st = extract_gpu_libs(archive_, dest_);
    EXPECT_FALSE(st.ok()) << c.what;
    EXPECT_NE(st.error(), "") << c.what;
    EXPECT_FALSE(fs::exists(dest_)) << c.what;
  }
}

TEST_F(GpuArchiveTest, ACutArchiveFailsAndKeepsWhatWasWritten) {
  // The big file is filled from a fixed recurrence, one byte per step, so it barely compresses and
  // is the same on every run. Cutting the archive in half then stops inside big.so's data, after
  // the small first.so entry is complete.
  std::string big(200'000, '\0');
  unsigned x = 12345;
  for (char& c : big) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  const std::string whole = testing::archive_bytes({file("lib/ollama/first.so", "first"), file("lib/ollama/big.so", big)});
  ::qm::testing::write_file(archive_, whole.substr(0, whole.size() / 2));
  const Status st = extract_gpu_libs(archive_, dest_);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(::qm::testing::read_file(dest_ / "first.so"), "first");
  // big.so, cut off mid-data, must not be left as a partial file, while the already complete
  // first.so stays.
  EXPECT_FALSE(fs::exists(dest_ / "big.so"));
  EXPECT_EQ(tree(dest_), std::vector<std::string>{"first.so"}) << "no partial file is left behind";
}

}  // namespace
}  // namespace qm
