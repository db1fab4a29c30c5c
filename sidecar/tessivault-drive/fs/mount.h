// The FUSE mount settings that both mounting modes share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sidecar/tessivault-drive/fs/fs.h"

namespace tessivault {

// The options handed to the FUSE layer, in order: the file-system name, its
// subtype, and automatic unmounting when the program ends in any way (so a
// killed drive never leaves a dead mount behind at its place).
std::vector<std::string> drive_mount_options();

// Mounts `fs` at `mount_point` (created with its parents when missing) with
// readdir-plus on and drive_mount_options(); blocks while the drive is mounted.
// True when it ended normally, false when mounting failed.
bool mount_drive(const std::shared_ptr<OrvelFS>& fs, const std::string& mount_point);

}  // namespace tessivault
