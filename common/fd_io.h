// Whole reads and writes on a file descriptor, retried across EINTR and
// short transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qm {

// Writes all of `data` to `fd`. The error is "<system message> (os error N)".
Status write_all(int fd, std::string_view data);

// Writes all of `data` to `fd` at `offset` (the file position stays). The
// error is "<system message> (os error N)".
Status pwrite_all(int fd, std::string_view data, int64_t offset);

// Reads into `out` from `fd` at `offset` until it is full or the file ends;
// the count read. The error is "<system message> (os error N)".
Result<size_t> pread_full(int fd, std::span<char> out, int64_t offset);

// Reads from `fd` until the end of the file. The error is "<system message>
// (os error N)".
Result<std::string> read_all(int fd);

}  // namespace qm
