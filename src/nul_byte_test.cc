// Texts that hold a NUL byte (U+0000 from the page) never reach the system
// cut short: a command whose text would become a program argument, an
// environment value, a working folder or a path is refused, and nothing is
// started, deleted or listed.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/testing/fake_ollama.h"
#include "src/testing/sandbox.h"
#include "src/testing/test_app.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

// `text` with a NUL byte and `rest` after it.
std::string with_nul(const std::string& text, const std::string& rest) { return text + std::string(1, '\0') + rest; }

class NulByteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = box_.root() / "target";
    ::qm::testing::write_file(target_ / "keep.txt", "keep");
    // Every stand-in leaves a mark when it is started at all.
    const fs::path path = box_.root() / "path";
    for (const char* name : {"git", "claude"}) {
      ::qm::testing::write_file(path / name, "#!/bin/sh\ntouch '" + marks().string() + "/" + name + "'\n");
      fs::permissions(path / name, fs::perms(0755));
    }
    box_.write_program("tessivault-drive", "touch '" + marks().string() + "/tessivault-drive'\n");
    fs::create_directories(marks());
    const char* old = std::getenv("PATH");
    box_.env().set("PATH", path.string() + ":" + (old ? old : "/usr/bin:/bin"));
  }

  fs::path marks() const { return box_.root() / "marks"; }

  // What was started: the stand-ins' marks and the runs the stand-in Ollama
  // recorded.
  std::vector<std::string> started() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(marks())) out.push_back(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(ollama_.dir())) {
      if (e.path().filename().string().rfind("env.", 0) == 0) out.push_back("ollama " + e.path().filename().string());
    }
    return out;
  }

  TestReply call(const std::string& command, Json args) {
    auto r = app_.call(command, std::move(args));
    EXPECT_TRUE(r.has_value()) << command;
    return r.value_or(TestReply{true, Json("no answer")});
  }

  Sandbox box_;
  testing::FakeOllama ollama_{box_};
  fs::path target_;
  TestApp app_;
};

TEST_F(NulByteTest, CommandTextsWithANulByteAreRefusedAndNothingStarts) {
  const std::string folder = with_nul(target_.string(), "x");
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"ollama_delete", {{"model", with_nul("llama3", ":evil")}}, "a program argument holds a NUL byte"},
      {"ollama_pull", {{"model", with_nul("llama3", ":evil")}},
       "failed to spawn ollama pull: a program argument holds a NUL byte"},
      {"git_status", {{"path", folder}}, "a program argument holds a NUL byte"},
      {"git_current_branch", {{"path", folder}}, "a program argument holds a NUL byte"},
      {"git_pull", {{"path", folder}}, "a program argument holds a NUL byte"},
      {"git_commit_push", {{"path", folder}, {"message", "m"}}, "a program argument holds a NUL byte"},
      {"list_dir", {{"path", folder}}, "the path holds a NUL byte"},
      {"drive_mount", {{"token", with_nul("token", "rest")}, {"mountPoint", "/mnt/x"}},
       "failed to spawn tessivault-drive: a program argument holds a NUL byte"},
      {"drive_mount", {{"token", "token"}, {"mountPoint", with_nul("/mnt", "x")}},
       "failed to spawn tessivault-drive: a program argument holds a NUL byte"},
      {"pty_create", {{"sessionId", "s"}, {"workspacePath", folder}},
       "spawn `claude` in cwd `" + folder + "` failed: the working folder holds a NUL byte"},
  };
  for (const Case& c : cases) {
    const TestReply r = call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.value, Json(c.error)) << c.command << " " << c.args.dump();
  }
  EXPECT_EQ(started(), std::vector<std::string>{});
  EXPECT_TRUE(app_.events().empty());
  EXPECT_EQ(call("drive_status", Json::object()).value, "unmounted");
  EXPECT_EQ(::qm::testing::read_file(target_ / "keep.txt"), "keep");
}

// A models folder with a NUL byte would give every Ollama child the folder
// before it, and would have `ollama_clean_data` delete that folder.
TEST_F(NulByteTest, AModelsFolderWithANulByteStartsNoOllamaAndDeletesNothing) {
  ASSERT_TRUE(call("ollama_set_models_path", {{"path", with_nul(target_.string(), "/models")}}).ok);
  const std::string env_error = "the value of OLLAMA_MODELS holds a NUL byte";
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"ollama_clean_data", Json::object(), "Delete failed: the path holds a NUL byte"},
      {"ollama_start", Json::object(), "failed to spawn ollama: " + env_error},
      {"ollama_list", Json::object(), env_error},
      {"ollama_delete", {{"model", "llama3"}}, env_error},
      {"ollama_pull", {{"model", "llama3"}}, "failed to spawn ollama pull: " + env_error},
  };
  for (const Case& c : cases) {
    const TestReply r = call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.value, Json(c.error)) << c.command;
  }
  EXPECT_EQ(::qm::testing::read_file(target_ / "keep.txt"), "keep");
  EXPECT_EQ(started(), std::vector<std::string>{});
  EXPECT_EQ(call("ollama_status", Json::object()).value, "stopped");
}

}  // namespace
}  // namespace qm
