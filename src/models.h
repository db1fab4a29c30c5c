// The model server's models: list and delete.
#pragma once

#include <string>

#include "framework/app.h"
#include "src/command_result.h"

namespace qm {

CommandResult ollama_list(const AppHandle& app);
CommandResult ollama_delete(const AppHandle& app, const std::string& model);

}  // namespace qm
