// Self-updates from a signed JSON feed.
#pragma once

#include "framework/plugin.h"

namespace qm {

class UpdaterPlugin : public Plugin {
 public:
  std::string name() const override { return "updater"; }
};

}  // namespace qm
