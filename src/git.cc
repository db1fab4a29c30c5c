#include "src/git.h"

#include <initializer_list>
#include <string_view>
#include <vector>

#include "common/lossy_utf8.h"
#include "common/process.h"
#include "common/unicode_space.h"
#include "src/settings.h"

namespace qm {
namespace {

// The outcome of one git run that started and ended: its exit status and
// both outputs as text.
struct GitRun {
  bool success = false;
  std::string out;
  std::string err;
};

// Runs git with "-C", `path`, then `args`; the error is the start-failure text.
Result<GitRun> run_git(const std::string& path, std::initializer_list<std::string_view> args) {
  std::vector<std::string> argv{"-C", path};
  for (std::string_view a : args) argv.emplace_back(a);
  QM_ASSIGN_OR_RETURN(auto run, run_process("git", argv));
  return GitRun{run.status.success(), lossy_utf8(run.out), lossy_utf8(run.err)};
}

constexpr std::string_view kNothingToCommit = "nothing to commit";

}  // namespace

CommandResult git_status(const AppHandle&, const std::string& path) {
  QM_ASSIGN_OR_RETURN(auto run, run_git(path, {"status", "--porcelain"}));
  return Json(std::move(run.out));
}

CommandResult git_current_branch(const AppHandle&, const std::string& path) {
  QM_ASSIGN_OR_RETURN(auto run, run_git(path, {"rev-parse", "--abbrev-ref", "HEAD"}));
  return Json(std::string(trim_unicode(run.out)));
}

CommandResult git_pull(const AppHandle&, const std::string& path) {
  QM_ASSIGN_OR_RETURN(auto run, run_git(path, {"pull", "--rebase", "origin", "main"}));
  if (!run.success) return Err(std::move(run.err));
  return Json(std::move(run.out));
}

CommandResult git_commit_push(const AppHandle&, const std::string& path, const std::string& message) {
  QM_ASSIGN_OR_RETURN(auto add, run_git(path, {"add", "-A"}));
  if (!add.success) return Err(std::move(add.err));

  QM_ASSIGN_OR_RETURN(auto commit, run_git(path, {"commit", "-m", message}));
  if (!commit.success && commit.out.find(kNothingToCommit) == std::string::npos &&
      commit.err.find(kNothingToCommit) == std::string::npos) {
    return Err(std::move(commit.err));
  }

  QM_ASSIGN_OR_RETURN(auto push, run_git(path, {"push", "origin", "HEAD"}));
  if (!push.success) return Err(std::move(push.err));
  return Json(std::move(commit.out));
}

void startup_git_pull(const AppHandle& app) {
  // An unopenable store, a missing or unreadable "dev_config" and an unset
  // workspace all end here without a word; so does the pull's outcome.
  auto saved = read_saved_dev_config(app);
  if (!saved.ok() || !saved->has_value() || !(*saved)->workspace_path) return;
  (void)git_pull(app, *(*saved)->workspace_path);
}

}  // namespace qm
