// Whole reads and writes on a file descriptor, retried across EINTR and
// short transfers.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace qm {

// Writes all of `data` to `fd`. The error is "<system message> (os error N)".
Status write_all(int fd, std::string_view data);

// Reads from `fd` until the end of the file. The error is "<system message>
// (os error N)".
Result<std::string> read_all(int fd);

}  // namespace qm
