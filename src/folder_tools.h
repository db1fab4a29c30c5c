// The folder picker and the filtered, sorted folder listing.
#pragma once

#include <string>

#include "framework/app.h"
#include "src/command_result.h"

namespace qm {

CommandResult pick_workspace_folder(const AppHandle& app);
CommandResult list_dir(const AppHandle& app, const std::string& path);

}  // namespace qm
