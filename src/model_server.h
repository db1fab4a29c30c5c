// The local model server: its start at start-up and the page's control of it.
//
// Lock order: OllamaState's mutex is taken before the settings store's locks
// (the models folder is read while it is held), never the reverse, and never
// together with another state's mutex.
#pragma once

#include <string>

#include "common/process.h"
#include "framework/app.h"
#include "src/command_result.h"
#include "src/ollama_state.h"

namespace qm {

// The environment of every Ollama child (serve, list, rm, pull): the
// application's own, with OLLAMA_MODELS set to the saved models folder
// whenever one is saved (the empty text too). Reads the setting anew; call it
// after the program was resolved, right before the child is created.
EnvOverrides ollama_child_env(const AppHandle& app);

// Starts `program` with the argument "serve" (streams inherited, the
// environment above) without waiting for it, and holds the new child in
// `state`, releasing (not stopping) a child held before. The caller holds
// `state.mu` across the call. Errors: the OS error's display text of the
// process creation; `state` is then unchanged.
Status start_model_server(const AppHandle& app, const std::string& program, OllamaState& state);

// The start-up step: when "ollama" is found and nothing accepts on
// 127.0.0.1:11434 within 200 ms (probed without a lock), starts the server
// under OllamaState unless a child is held. Every failure is silent. Runs on
// the main thread.
void startup_model_server(const AppHandle& app);

// Starts the server unless the held child still runs. Errors: the resolver's
// text, or "failed to spawn ollama: " and the OS error's display text.
CommandResult ollama_start(const AppHandle& app);

// Takes the held child out of OllamaState (which stays empty), then kills
// and releases it. Error: the display text of a failed termination.
CommandResult ollama_stop(const AppHandle& app);

// "running" when the held child still runs or anything accepts on
// 127.0.0.1:11434 within 300 ms (probed every time, under the lock), else
// "stopped". A held child found ended is taken out and released.
CommandResult ollama_status(const AppHandle& app);

// Kills and releases the held child, pauses 600 ms without any lock, then
// deletes the models folder (the saved one, else .ollama in the home folder:
// USERPROFILE, else HOME, each used as it stands when set and not empty).
// Errors: "Cannot determine home directory", "Delete failed: " and the OS
// error's display text, or "Delete failed: the path holds a NUL byte" (then
// nothing is deleted).
CommandResult ollama_clean_data(const AppHandle& app);

}  // namespace qm
