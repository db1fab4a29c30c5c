// Creating a folder with its missing parents.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/result.h"

namespace qm {

// Creates `path` and every missing parent, each with permission `mode` (less
// the umask); folders that exist are left as they are. Succeeds when `path`
// ends up an existing folder; otherwise the error is
// "<system message> (os error N)" of the step that failed (a file in the way
// gives ENOTDIR or EEXIST). An empty path is the current folder.
Status make_dirs(const std::string& path, mode_t mode);

}  // namespace qm
