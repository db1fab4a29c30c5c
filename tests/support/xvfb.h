// Testing: a private X server (Xvfb) for tests that open real windows.
#pragma once

#include <string>

#include "common/process.h"
#include "common/result.h"

namespace qm::testing {

class Xvfb {
 public:
  // Starts Xvfb on a free display with a 1920x1080 screen.
  static Result<Xvfb*> start();
  ~Xvfb();
  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  Xvfb() = default;
  Child child_;
  std::string display_;
};

}  // namespace qm::testing
