// Creating a folder with its missing parents.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/result.h"

namespace tessivault {

// Creates `path` and every missing parent, each with permission `mode` (less
// the process's umask). An existing folder is success; anything else in the
// way, or a failed creation, is an error with the system's message.
qm::Status MakeDirs(const std::string& path, mode_t mode);

}  // namespace tessivault
