// Testing: a stand-in `claude` script for the desktop program's terminal
// sessions.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/testing/temp_dir.h"
#include "tests/support/desktop_app.h"

namespace qm::testing {

// A stand-in `claude` script in a temporary folder put first on the
// program's PATH; the folder goes with it.
class ClaudeOnPath {
 public:
  explicit ClaudeOnPath(const std::string& script) {
    std::ofstream(bin_ / "claude") << script;
    std::filesystem::permissions(bin_ / "claude", std::filesystem::perms::owner_all);
  }
  DesktopApp::Options options() const {
    DesktopApp::Options o;
    o.env = {{"PATH", bin_.string() + ":" + getenv("PATH")}};
    return o;
  }

 private:
  TempDir dir_;
  const std::filesystem::path& bin_ = dir_.path();
};

}  // namespace qm::testing
