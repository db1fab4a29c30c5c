// Native dialogs (the folder chooser).
#pragma once

#include "framework/plugin.h"

namespace qm {

class DialogPlugin : public Plugin {
 public:
  std::string name() const override { return "dialog"; }
};

}  // namespace qm
