// Whether the drive can be mounted at a folder, and if not, why.
#pragma once

#include <string>

#include "common/result.h"

namespace tessivault {

// Makes `mount_point` (with its parents) when it is missing, then checks what
// FUSE would refuse or do wrongly, in order: an empty path, a path that
// cannot be a folder, a mount there that no longer answers, a FUSE file
// system already mounted there (mounting again would stack a second drive
// on the first), a folder this user may not mount on, and FUSE itself
// missing (/dev/fuse, and fusermount3 for a user other than root). Ok when
// none applies; otherwise the error text is one line that names the mount
// point, the cause and what to do, e.g. "cannot mount at /x: it is not a
// folder; give a folder (or a path that does not exist yet)".
qm::Status check_mount_point(const std::string& mount_point);

}  // namespace tessivault
