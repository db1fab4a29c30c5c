// Model pulls with progress events.
#pragma once

#include <string>

#include "common/process.h"
#include "common/unique_fd.h"
#include "framework/app.h"
#include "src/command_result.h"

namespace qm {

// Starts "ollama pull <model>" (standard output piped, error output
// discarded, the environment of every Ollama child) and hands it to a new
// detached pull_progress_reader thread; answers null without waiting.
// Errors: the resolver's text, "failed to spawn ollama pull: " and the OS
// error's display text, or "no stdout". When the reader thread cannot be
// started, the pull is killed and reaped and the std::system_error goes on
// to end the command's task without an answer (an unrecoverable failure of
// the task; the runtime drops it and the program goes on).
CommandResult ollama_pull(const AppHandle& app, const std::string& model);

// The reader thread of one pull: owns everything it uses, takes no lock and
// touches no managed state. Emits one "ollama_pull_progress"
// {model, status, completed, total} per output line that is exactly one JSON
// value (lines that cannot be read, are not UTF-8 or not one JSON value are
// skipped); at the end of the output it closes the pipe, waits for the child
// and emits "ollama_pull_done" with the model name.
void pull_progress_reader(AppHandle app, Child child, UniqueFd out, std::string model);

}  // namespace qm
