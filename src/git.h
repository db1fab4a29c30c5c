// Git in the user's workspace folder, and the pull at every start-up.
#pragma once

#include <string>

#include "framework/app.h"
#include "src/command_result.h"

namespace qm {

// The start-up pull of the saved workspace (a runtime task; reports nothing).
void startup_git_pull(const AppHandle& app);

CommandResult git_status(const AppHandle& app, const std::string& path);
CommandResult git_current_branch(const AppHandle& app, const std::string& path);
CommandResult git_pull(const AppHandle& app, const std::string& path);
CommandResult git_commit_push(const AppHandle& app, const std::string& path, const std::string& message);

}  // namespace qm
