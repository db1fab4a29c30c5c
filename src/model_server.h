// The local model server: its start at start-up and the page's control of it.
#pragma once

#include "framework/app.h"
#include "src/command_result.h"

namespace qm {

// The start-up step: starts the server when the program is found and nothing
// answers on its port. Runs on the main thread; every failure is silent.
void startup_model_server(const AppHandle& app);

CommandResult ollama_start(const AppHandle& app);
CommandResult ollama_stop(const AppHandle& app);
CommandResult ollama_status(const AppHandle& app);
CommandResult ollama_clean_data(const AppHandle& app);

}  // namespace qm
