// Testing: what a DoneSignal's tests observe beyond the signal itself.
#pragma once

#include <mutex>

#include "sidecar/tessivault-drive/web/done_signal.h"

namespace tessivault::testing {

class DoneSignalProbe {
 public:
  // How many times a delayed signal was started (0 or 1): the wizard's
  // "ends once" as its tests observe it.
  static int delayed_starts(const DoneSignal& signal) {
    std::lock_guard<std::mutex> lock(signal.state_->mu);
    return signal.state_->delayed_started ? 1 : 0;
  }
};

}  // namespace tessivault::testing
