// The settings store "dev.json": the models folder and the workspace setting.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "framework/app.h"
#include "framework/plugins/store.h"
#include "src/command_result.h"
#include "src/dev_config.h"

namespace qm {

// The settings store "dev.json" in the application's data folder. Fails only
// with "unknown path" when that folder cannot be determined.
Result<Store> open_settings(const AppHandle& app);

// The text under "ollama_models_path" (the empty text too), or nothing when
// the key is missing, holds another JSON type or the store cannot be opened.
// Read anew at every use.
std::optional<std::string> read_ollama_models_path(const AppHandle& app);

// The saved workspace setting: nothing when "dev_config" is missing or the
// DevConfig reader refuses it; the open failure's text as the error.
Result<std::optional<DevConfig>> read_saved_dev_config(const AppHandle& app);

// Answers read_ollama_models_path: a JSON string, or null.
CommandResult ollama_get_models_path(const AppHandle& app);
// Sets "ollama_models_path" to `path` (also the empty text), or deletes it
// without one, then saves. Errors: the open or save failure's text (after a
// failed save the change stays in memory).
CommandResult ollama_set_models_path(const AppHandle& app, const std::optional<std::string>& path);
// The saved DevConfig in its reply form, {"workspace_path": null} when none
// is saved or it cannot be read. Error: the open failure's text.
CommandResult get_dev_config(const AppHandle& app);
// Stores `config` under "dev_config" in its stored form, then saves. Errors
// as ollama_set_models_path.
CommandResult set_dev_config(const AppHandle& app, const DevConfig& config);

}  // namespace qm
