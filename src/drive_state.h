// DriveState: the drive program's child process, when one was started.
#pragma once

#include <mutex>
#include <optional>

#include "common/process.h"

namespace qm {

// Lock order: `mu` is never held together with another state's mutex.
struct DriveState {
  std::mutex mu;  // guards child; held across the whole of drive_mount
  std::optional<Child> child;
};

}  // namespace qm
