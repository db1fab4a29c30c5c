// Starting, querying and stopping the drive program.
#pragma once

#include <string>

#include "framework/app.h"
#include "src/command_result.h"

namespace qm {

CommandResult drive_mount(const AppHandle& app, const std::string& token, const std::string& mount_point);
CommandResult drive_unmount(const AppHandle& app);
CommandResult drive_status(const AppHandle& app);

}  // namespace qm
