// The settings store "dev.json": the models folder and the workspace setting.
#pragma once

#include <optional>
#include <string>

#include "framework/app.h"
#include "src/command_result.h"
#include "src/dev_config.h"

namespace qm {

// The text under "ollama_models_path" (the empty text too), or nothing.
// Read anew at every use.
std::optional<std::string> read_ollama_models_path(const AppHandle& app);

CommandResult ollama_get_models_path(const AppHandle& app);
CommandResult ollama_set_models_path(const AppHandle& app, const std::optional<std::string>& path);
CommandResult get_dev_config(const AppHandle& app);
CommandResult set_dev_config(const AppHandle& app, const DevConfig& config);

}  // namespace qm
