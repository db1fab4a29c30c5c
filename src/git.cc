#include "src/git.h"

namespace qm {

void startup_git_pull(const AppHandle&) {}

CommandResult git_status(const AppHandle&, const std::string&) { return not_implemented(); }
CommandResult git_current_branch(const AppHandle&, const std::string&) { return not_implemented(); }
CommandResult git_pull(const AppHandle&, const std::string&) { return not_implemented(); }
CommandResult git_commit_push(const AppHandle&, const std::string&, const std::string&) {
  return not_implemented();
}

}  // namespace qm
