// The FUSE mount settings that both mounting modes share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "sidecar/tessivault-drive/fs/fs.h"

namespace tessivault {

// The options handed to the FUSE layer, in order: the file-system name, its
// subtype, and automatic unmounting when the program ends in any way (so a
// killed drive never leaves a dead mount behind at its place).
std::vector<std::string> drive_mount_options();

// Mounts `fs` at `mount_point` (created with its parents when missing) with
// readdir-plus on and drive_mount_options(); blocks while the drive is mounted.
// Ok when it ended normally. When mounting failed, the error is one line
// with the cause and what to do (see check_mount_point); a folder where a
// FUSE file system is already mounted is refused, never mounted over.
qm::Status mount_drive(const std::shared_ptr<OrvelFS>& fs, const std::string& mount_point);

}  // namespace tessivault
