// The number of descriptors the drive program may hold open, which bounds
// what it keeps open at once: connections of transfers, copies kept open for
// their handles.
#pragma once

#include <cstdint>

namespace tessivault {

// Raises the process's soft limit of open descriptors to its hard limit, as
// servers do (the default soft limit of 1,024 is far below what a busy drive
// holds); a failure leaves the limit as it was. Called once at start, before
// any thread; later calls change nothing. Returns descriptor_limit().
int64_t raise_descriptor_limit();

// The soft limit of open descriptors in force, read once at the first call
// (after raise_descriptor_limit when that ran first); 1,024 when it cannot
// be read, and never above 1 << 20 for the shares taken of it.
int64_t descriptor_limit();

}  // namespace tessivault
