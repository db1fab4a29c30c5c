// Outside programs started by name (`git`, `nvidia-smi`, `curl`) are found
// only by the program search over PATH: a file of that name in the current
// folder is never run, and a folder or a non-executable file of that name in
// an earlier PATH folder does not stop the search.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/testing/sandbox.h"
#include "src/testing/test_app.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

constexpr const char* kPrograms[] = {"git", "nvidia-smi", "curl"};

class ProgramLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path root = box_.root();
    fs::create_directories(marks());
    fs::create_directories(root / "tmp");
    box_.env().set("TMPDIR", (root / "tmp").string());
    box_.write_program("ollama", "");
    for (const char* name : kPrograms) {
      // Planted in the current folder, the bait of a search that falls back
      // to the bare name.
      write_program(root / "cwd" / name, "planted");
      // In the first PATH folder, a file without execute permission; in the
      // second, a folder.
      ::qm::testing::write_file(root / "not-executable" / name, "#!/bin/sh\n: > '" + mark("not-executable") + "'\n");
      fs::create_directories(root / "folders" / name);
      write_program(root / "real" / name, "real");
    }
    old_cwd_ = fs::current_path();
    fs::current_path(root / "cwd");
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  fs::path marks() const { return box_.root() / "marks"; }
  std::string mark(const std::string& what) const { return (marks() / what).string(); }

  // A stand-in that leaves the mark "<kind>-<its name>" and prints a line
  // that nvidia-smi would, then exits 0 (curl: 7, a failed download).
  void write_program(const fs::path& path, const std::string& kind) {
    const std::string name = path.filename().string();
    ::qm::testing::write_file(path, "#!/bin/sh\n: > '" + mark(kind + "-" + name) + "'\n" +
                                  (name == "curl" ? "exit 7\n" : "echo 'Stand-in GPU, 1.0'\n"));
    fs::permissions(path, fs::perms(0755));
  }

  std::vector<std::string> marks_left() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(marks())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The answers of the three programs' commands: git_status's answer,
  // detect_gpu's, and the last status of an installation of GPU libraries.
  std::vector<Json> run_commands() {
    TestApp app;
    std::vector<Json> out;
    auto git = app.call("git_status", {{"path", box_.root().string()}});
    out.push_back(git ? Json{{"ok", git->ok}, {"value", git->value}} : Json("no answer"));
    auto gpu = app.call("detect_gpu");
    out.push_back(gpu ? gpu->value : Json("no answer"));
    auto install = app.call("ollama_install_gpu_libs");
    EXPECT_TRUE(install && install->ok);
    EXPECT_TRUE(app.wait_for_events([](const auto& ev) {
      return !ev.empty() && ev.back().payload.value("status", "").rfind("error:", 0) == 0;
    }));
    const auto events = app.events();
    out.push_back(events.empty() ? Json() : events.back().payload["status"]);
    return out;
  }

  Sandbox box_;
  fs::path old_cwd_;
};

TEST_F(ProgramLookupTest, LaterPathFoldersAreSearchedPastFoldersAndNonExecutables) {
  const fs::path root = box_.root();
  box_.env().set("PATH", (root / "not-executable").string() + ":" + (root / "folders").string() + ":" +
                             (root / "real").string());
  const std::vector<Json> answers = run_commands();
  EXPECT_EQ(answers[0], (Json{{"ok", true}, {"value", "Stand-in GPU, 1.0\n"}}));
  EXPECT_EQ(answers[1], Json::parse(R"({"name":"Stand-in GPU","driver":"1.0"})"));
  EXPECT_EQ(answers[2], "error:curl failed");
  EXPECT_EQ(marks_left(), (std::vector<std::string>{"real-curl", "real-git", "real-nvidia-smi"}));
}

TEST_F(ProgramLookupTest, AProgramFoundNowhereFailsToStartAndNothingInTheCurrentFolderRuns) {
  const std::string enoent = "No such file or directory (os error 2)";
  const fs::path root = box_.root();
  // PATH names no folder with the programs, also through an empty entry.
  box_.env().set("PATH", (root / "not-executable").string() + "::" + (root / "folders").string() + ":");
  const std::vector<Json> answers = run_commands();
  EXPECT_EQ(answers[0], (Json{{"ok", false}, {"value", enoent}}));
  EXPECT_EQ(answers[1], Json(nullptr));
  EXPECT_EQ(answers[2], "error:" + enoent);
  EXPECT_EQ(marks_left(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qm
