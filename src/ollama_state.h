// OllamaState: the model server's child process that this application started.
#pragma once

#include <mutex>
#include <optional>

#include "common/process.h"

namespace qm {

// Lock order: `mu` may be held while the settings store is read (its locks
// are innermost), never the reverse; never together with another state's.
struct OllamaState {
  std::mutex mu;  // guards child
  std::optional<Child> child;
};

}  // namespace qm
