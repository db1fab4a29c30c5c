// Terminal sessions: the `claude` program in pseudo terminals, output as
// "pty_output_<id>" events, input from the page.
#pragma once

#include <cstdint>
#include <string>

#include "framework/app.h"
#include "src/command_result.h"
#include "src/pty_store.h"

namespace qm {

CommandResult pty_create(const AppHandle& app, PtyStore& store, const std::string& session_id,
                         const std::string& workspace_path);
CommandResult pty_write(const AppHandle& app, PtyStore& store, const std::string& session_id,
                        const std::string& data);
CommandResult pty_resize(PtyStore& store, const std::string& session_id, uint16_t rows, uint16_t cols);
CommandResult pty_kill(PtyStore& store, const std::string& session_id);

}  // namespace qm
