// Process exit and restart.
#pragma once

#include "framework/plugin.h"

namespace qm {

class ProcessPlugin : public Plugin {
 public:
  std::string name() const override { return "process"; }
};

}  // namespace qm
