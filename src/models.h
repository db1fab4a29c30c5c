// The model server's models: list and delete, each by running the Ollama
// program to completion ("list", "rm <model>") with the environment of every
// Ollama child. Neither touches OllamaState; no lock is held while it runs.
#pragma once

#include <string>

#include "framework/app.h"
#include "src/command_result.h"

namespace qm {

// An array of {"name", "size"} from the output of "ollama list": the header
// line skipped, fields split at runs of Unicode White_Space, name = field 1,
// size = field 3 (or fields 3 and 4 joined by one space); lines of fewer than
// 3 fields skipped. A non-zero exit gives an empty array. Errors: the
// resolver's text, or the OS error's display text when it cannot be run.
CommandResult ollama_list(const AppHandle& app);

// Runs "ollama rm <model>" (the model text as one argument). A non-zero exit
// answers its error output, trimmed of White_Space (possibly empty). Errors
// also: the resolver's text, or the OS error's display text.
CommandResult ollama_delete(const AppHandle& app, const std::string& model);

}  // namespace qm
