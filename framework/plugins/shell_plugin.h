// Spawning and opening outside programs from pages (no page-side commands are exposed in this build).
#pragma once

#include "framework/plugin.h"

namespace qm {

class ShellPlugin : public Plugin {
 public:
  std::string name() const override { return "shell"; }
};

}  // namespace qm
