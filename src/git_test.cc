#include "src/git.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/os_error.h"
#include "common/process.h"
#include "src/settings.h"
#include "src/testing/sandbox.h"
#include "src/testing/test_app.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

void write_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0644)) {
  ::qm::testing::write_file(p, text);
  fs::permissions(p, perms);
}

// Changes the working folder for one scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// The real git, looked up before a test puts its recorder first in PATH.
std::string find_real_git() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / "git";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/bin/git";
}

// Real git in a private world: a bare remote with one commit on "main", a
// global configuration of its own, and a recorder named `git` first in PATH
// that logs each run's arguments before handing over to the real git. A
// folder holding a file "fail-silently" makes the recorder exit 1 with no
// output, as a git that fails without a word would.
class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = box_.root();
    real_git_ = find_real_git();
    for (const char* d : {"config", "cache", "empty"}) fs::create_directories(root_ / d);
    write_file(root_ / "gitconfig",
               "[user]\n\tname = Test User\n\temail = test@example.invalid\n"
               "[init]\n\tdefaultBranch = main\n[core]\n\tquotePath = false\n");
    write_file(box_.bin() / "git",
               "#!/bin/sh\n"
               "printf '%s\\0' \"$#\" \"$@\" >> \"$QM_GIT_LOG\"\n"
               "if [ -e \"$2/fail-silently\" ]; then exit 1; fi\n"
               "exec '" + real_git_ + "' \"$@\"\n",
               fs::perms(0755));
    auto& env = box_.env();
    env.set("XDG_CONFIG_HOME", root_ / "config");
    env.set("XDG_CACHE_HOME", root_ / "cache");
    env.set("GIT_CONFIG_GLOBAL", root_ / "gitconfig");
    env.set("GIT_CONFIG_NOSYSTEM", "1");
    env.set("GIT_CEILING_DIRECTORIES", root_);
    env.set("GIT_TERMINAL_PROMPT", "0");
    env.set("QM_GIT_LOG", root_ / "git.log");
    const char* path = std::getenv("PATH");
    env.set("PATH", box_.bin().string() + ":" + (path ? path : "/usr/bin:/bin"));

    remote_ = root_ / "remote.git";
    git(root_, {"init", "-q", "--bare", remote_});
    const fs::path seed = clone("seed");
    write_file(seed / "README.md", "hello\n");
    git(seed, {"add", "-A"});
    git(seed, {"commit", "-q", "-m", "first"});
    git(seed, {"push", "-q", "origin", "HEAD"});
    app_ = std::make_unique<TestApp>();
  }

  void TearDown() override { app_.reset(); }

  // Runs the real git (not recorded) in `dir`; expects success; its output.
  std::string git(const fs::path& dir, Args args) {
    args.insert(args.begin(), {"-C", dir});
    auto r = run_process(real_git_, args);
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) return "";
    EXPECT_TRUE(r->status.success()) << "git " << args[2] << ": " << r->err;
    return r->out;
  }

  fs::path clone(const std::string& name) {
    git(root_, {"clone", "-q", "--", remote_, name});
    return root_ / name;
  }

  // The message of the last commit of `dir` (a working copy or the remote).
  std::string head_message(const fs::path& dir) { return git(dir, {"log", "-1", "--pretty=format:%B"}); }
  // Another working copy adds "from-b.txt" to the remote's main.
  void push_from_another_clone() {
    const fs::path b = clone("b");
    write_file(b / "from-b.txt", "b\n");
    git(b, {"add", "-A"});
    git(b, {"commit", "-q", "-m", "from b"});
    git(b, {"push", "-q", "origin", "HEAD"});
  }

  std::string remote_head_message() { return head_message(remote_); }

  // The argument lists of the recorded git runs, in order.
  std::vector<Args> runs() {
    const std::string log = ::qm::testing::read_file(root_ / "git.log").value_or("");
    std::vector<std::string> items;
    size_t start = 0;
    for (size_t nul; (nul = log.find('\0', start)) != std::string::npos; start = nul + 1) {
      items.push_back(log.substr(start, nul - start));
    }
    std::vector<Args> out;
    for (size_t i = 0; i < items.size();) {
      const size_t n = std::stoul(items[i++]);
      out.emplace_back(items.begin() + i, items.begin() + i + n);
      i += n;
    }
    return out;
  }

  TestReply call(const std::string& command, const Json& args) {
    auto r = app_->call(command, args);
    EXPECT_TRUE(r.has_value()) << command << " did not answer";
    return r.value_or(TestReply{false, Json("no answer")});
  }

  static void expect_ok(const TestReply& r, const std::string& value) {
    EXPECT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, Json(value));
  }

  testing::Sandbox box_;
  fs::path root_, remote_;
  std::string real_git_;
  std::unique_ptr<TestApp> app_;
};

TEST_F(GitTest, StatusAnswersPorcelainOutputUntrimmed) {
  const fs::path a = clone("a");
  write_file(a / "README.md", "changed\n");
  write_file(a / "new.txt", "x");
  expect_ok(call("git_status", {{"path", a}}), " M README.md\n?? new.txt\n");
  EXPECT_EQ(runs(), (std::vector<Args>{{"-C", a, "status", "--porcelain"}}));
  // A clean working copy: the empty text.
  write_file(a / "README.md", "hello\n");
  fs::remove(a / "new.txt");
  expect_ok(call("git_status", {{"path", a}}), "");
}

TEST_F(GitTest, FailingStatusAndBranchStillSucceed) {
  // git ends with status 128 and prints only on error output.
  expect_ok(call("git_status", {{"path", root_ / "empty"}}), "");
  expect_ok(call("git_current_branch", {{"path", root_ / "empty"}}), "");
  // In a repository without commits rev-parse fails but prints "HEAD".
  git(root_, {"init", "-q", "fresh"});
  expect_ok(call("git_current_branch", {{"path", root_ / "fresh"}}), "HEAD");
}

TEST_F(GitTest, InvalidUtf8BecomesReplacementCharacter) {
  const fs::path a = clone("a");
  write_file(a / "bad\xff\xfe.txt", "x");
  expect_ok(call("git_status", {{"path", a}}), "?? bad\xEF\xBF\xBD\xEF\xBF\xBD.txt\n");
}

TEST_F(GitTest, CurrentBranchIsTrimmed) {
  const fs::path a = clone("a");
  expect_ok(call("git_current_branch", {{"path", a}}), "main");
  EXPECT_EQ(runs(), (std::vector<Args>{{"-C", a, "rev-parse", "--abbrev-ref", "HEAD"}}));
  git(a, {"checkout", "-q", "-b", "feature/x"});
  expect_ok(call("git_current_branch", {{"path", a}}), "feature/x");
}

TEST_F(GitTest, PullRebasesOntoOriginMain) {
  const fs::path a = clone("a");
  push_from_another_clone();
  // A local branch of another name still pulls origin's main.
  git(a, {"checkout", "-q", "-b", "work"});

  auto r = call("git_pull", {{"path", a}});
  EXPECT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(r.value.is_string());
  EXPECT_EQ(::qm::testing::read_file(a / "from-b.txt"), "b\n");
  EXPECT_EQ(runs(), (std::vector<Args>{{"-C", a, "pull", "--rebase", "origin", "main"}}));

  expect_ok(call("git_pull", {{"path", a}}), "Already up to date.\n");
}

TEST_F(GitTest, PullFailureAnswersErrorOutputUntrimmed) {
  auto r = call("git_pull", {{"path", root_ / "empty"}});
  EXPECT_FALSE(r.ok);
  const std::string text = r.value.get<std::string>();
  EXPECT_EQ(text.rfind("fatal: not a git repository", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');

  // Exit status 1 with nothing on error output: an empty error text.
  write_file(root_ / "empty" / "fail-silently", "");
  r = call("git_pull", {{"path", root_ / "empty"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json(""));
}

TEST_F(GitTest, CommitAndPush) {
  const fs::path a = clone("a");
  write_file(a / "new.txt", "x\n");
  auto r = call("git_commit_push", {{"path", a}, {"message", "add new"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  const std::string out = r.value.get<std::string>();
  EXPECT_EQ(out.rfind("[main ", 0), 0u) << out;
  EXPECT_NE(out.find("add new"), std::string::npos) << out;
  EXPECT_EQ(remote_head_message(), "add new\n");
  EXPECT_EQ(runs(), (std::vector<Args>{{"-C", a, "add", "-A"},
                                       {"-C", a, "commit", "-m", "add new"},
                                       {"-C", a, "push", "origin", "HEAD"}}));
}

TEST_F(GitTest, NothingToCommitStillPushes) {
  const fs::path a = clone("a");
  write_file(a / "local.txt", "x\n");
  git(a, {"add", "-A"});
  git(a, {"commit", "-q", "-m", "made earlier"});

  auto r = call("git_commit_push", {{"path", a}, {"message", "nothing new"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The answer is the failed commit's standard output.
  EXPECT_NE(r.value.get<std::string>().find("nothing to commit"), std::string::npos) << r.value;
  EXPECT_EQ(remote_head_message(), "made earlier\n");
  EXPECT_EQ(runs().size(), 3u);
}

TEST_F(GitTest, AddFailureRunsNeitherCommitNorPush) {
  const fs::path a = clone("a");
  write_file(a / "new.txt", "x\n");
  write_file(a / ".git" / "index.lock", "");
  auto r = call("git_commit_push", {{"path", a}, {"message", "m"}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.value.get<std::string>().find("index.lock"), std::string::npos) << r.value;
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(remote_head_message(), "first\n");
}

// A pre-commit hook makes the commit fail with the hook's words on error
// output; only the exact, lower-case "nothing to commit" lets the push run.
TEST_F(GitTest, NothingToCommitRuleIsCaseSensitive) {
  struct Case {
    const char* hook_says;
    bool pushes;
  };
  const Case cases[] = {
      {"Nothing to commit", false},
      {"NOTHING TO COMMIT", false},
      {"nothing  to commit", false},
      {"refusing: nothing to commit today", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook_says);
    const fs::path a = clone("case" + std::to_string(n++));
    write_file(a / ".git" / "hooks" / "pre-commit", std::string("#!/bin/sh\necho '") + c.hook_says + "'\nexit 1\n",
               fs::perms(0755));
    write_file(a / "new.txt", "x\n");
    fs::remove(root_ / "git.log");
    auto r = call("git_commit_push", {{"path", a}, {"message", "m"}});
    if (c.pushes) {
      // The push of an unchanged HEAD succeeds; the commit printed nothing.
      expect_ok(r, "");
      EXPECT_EQ(runs().size(), 3u);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.value, Json(std::string(c.hook_says) + "\n"));
      EXPECT_EQ(runs().size(), 2u);
    }
  }
}

TEST_F(GitTest, PushFailureKeepsTheCommit) {
  const fs::path a = clone("a");
  git(a, {"remote", "set-url", "origin", root_ / "missing.git"});
  write_file(a / "new.txt", "x\n");
  auto r = call("git_commit_push", {{"path", a}, {"message", "kept"}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.value.get<std::string>().find("does not appear to be a git repository"), std::string::npos)
      << r.value;
  EXPECT_EQ(head_message(a), "kept\n");
  EXPECT_EQ(git(a, {"status", "--porcelain"}), "");
  EXPECT_EQ(runs().size(), 3u);
}

TEST_F(GitTest, FolderAndMessageArriveAsOneArgumentEach) {
  // A relative folder beginning with "-" and holding quotes and spaces.
  const std::string folder = "-odd \"quoted\" 'dir'";
  clone(folder);
  write_file(root_ / folder / "new.txt", "x\n");
  const std::string message = "--amend \"double\" 'single' $HOME `id`; echo no";
  TestReply r, branch;
  {
    ScopedCwd cwd(root_);
    r = call("git_commit_push", {{"path", folder}, {"message", message}});
    branch = call("git_current_branch", {{"path", folder}});
  }

  EXPECT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(remote_head_message(), message + "\n");
  expect_ok(branch, "main");
  const auto all = runs();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1], (Args{"-C", folder, "commit", "-m", message}));
}

TEST_F(GitTest, MissingGitAnswersTheStartFailureText) {
  box_.env().set("PATH", root_ / "empty");
  const std::string text = os_error_text(ENOENT);
  const Json path = (root_ / "empty").string();
  for (const char* command : {"git_status", "git_current_branch", "git_pull"}) {
    auto r = call(command, {{"path", path}});
    EXPECT_FALSE(r.ok) << command;
    EXPECT_EQ(r.value, Json(text)) << command;
  }
  auto r = call("git_commit_push", {{"path", path}, {"message", "m"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json(text));
}

// The start-up pull runs git only when "dev_config" holds a workspace_path
// text, the empty text too, and writes nothing to the store.
TEST_F(GitTest, StartupPullRunsOnlyForASavedWorkspace) {
  const fs::path a = clone("a");
  push_from_another_clone();

  struct Case {
    std::string name;
    std::optional<std::string> dev_json;  // nothing: no file
    std::optional<std::string> pulled;    // the folder git is run with
  };
  const std::string ws = Json(a.string()).dump();
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"not json", "{", std::nullopt},
      {"no dev_config", R"({"ollama_models_path":"/x"})", std::nullopt},
      {"workspace absent", R"({"dev_config":{}})", std::nullopt},
      {"workspace null", R"({"dev_config":{"workspace_path":null}})", std::nullopt},
      {"not a DevConfig", R"({"dev_config":5})", std::nullopt},
      {"workspace not a text", R"({"dev_config":{"workspace_path":7}})", std::nullopt},
      {"empty text", R"({"dev_config":{"workspace_path":""}})", ""},
      {"array form", R"({"dev_config":[)" + ws + "]}", a},
      {"saved", R"({"dev_config":{"workspace_path":)" + ws + ",\"other\":1}}", a},
  };
  // "-C" with the empty text leaves git in the working folder: keep that
  // an empty folder outside any repository.
  ScopedCwd cwd(root_ / "empty");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "git.log");
    TestApp fresh;
    auto data = fresh.app().data_dir();
    ASSERT_TRUE(data.ok()) << data.error();
    const fs::path file = *data / "dev.json";
    fs::remove_all(*data);
    if (c.dev_json) write_file(file, *c.dev_json);

    startup_git_pull(fresh.app());

    if (c.pulled) {
      EXPECT_EQ(runs(), (std::vector<Args>{{"-C", *c.pulled, "pull", "--rebase", "origin", "main"}}));
    } else {
      EXPECT_EQ(runs(), std::vector<Args>{});
    }
    EXPECT_EQ(::qm::testing::read_file(file), c.dev_json);
  }
  EXPECT_EQ(::qm::testing::read_file(a / "from-b.txt"), "b\n");
}

}  // namespace
}  // namespace qm
