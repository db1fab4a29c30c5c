// The JSON settings store.
#pragma once

#include "framework/plugin.h"

namespace qm {

class StorePlugin : public Plugin {
 public:
  std::string name() const override { return "store"; }
};

}  // namespace qm
