// Git in the user's workspace folder, and the pull at every start-up.
//
// Every run starts the program `git` found in PATH, directly (never through a
// shell), with "-C" and the folder text as its first two arguments, standard
// input empty, both outputs captured whole and decoded as lossy UTF-8. A
// start failure (git missing, its exit status unobtainable) answers the OS
// error's display text. Nothing is kept or locked between runs: calls on the
// same folder may overlap. The folder text is passed as given.
#pragma once

#include <string>

#include "framework/app.h"
#include "src/command_result.h"

namespace qm {

// The start-up pull of the saved workspace: reads "dev_config" from the
// settings store and, when its `workspace_path` is a text (the empty text
// too), pulls it as git_pull does. Writes nothing, reports nothing, drops
// every failure. Blocks its worker for the whole pull.
void startup_git_pull(const AppHandle& app);

// "git -C <path> status --porcelain": standard output untrimmed, whatever
// the exit status (a failing git answers success with what it printed).
CommandResult git_status(const AppHandle& app, const std::string& path);

// "git -C <path> rev-parse --abbrev-ref HEAD": standard output trimmed of
// Unicode White_Space at both ends, whatever the exit status.
CommandResult git_current_branch(const AppHandle& app, const std::string& path);

// "git -C <path> pull --rebase origin main": standard output on exit status
// 0, else the error output (untrimmed, possibly empty).
CommandResult git_pull(const AppHandle& app, const std::string& path);

// "add -A", then "commit -m <message>", then "push origin HEAD", each after
// the previous one ended. A failing add or commit stops there with its error
// output; a commit that fails with "nothing to commit" (case-sensitive) in
// either output still pushes. Success answers the commit's standard output;
// a failing push answers its error output. Nothing is undone.
CommandResult git_commit_push(const AppHandle& app, const std::string& path, const std::string& message);

}  // namespace qm
