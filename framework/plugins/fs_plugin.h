// File-system reading for the built-in page (no page-side commands are exposed in this build).
#pragma once

#include "framework/plugin.h"

namespace qm {

class FsPlugin : public Plugin {
 public:
  std::string name() const override { return "fs"; }
};

}  // namespace qm
