// Model pulls with progress events.
#pragma once

#include <string>

#include "framework/app.h"
#include "src/command_result.h"

namespace qm {

CommandResult ollama_pull(const AppHandle& app, const std::string& model);

}  // namespace qm
