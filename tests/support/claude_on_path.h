// Testing: a stand-in `claude` script for the desktop program's terminal
// sessions.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/desktop_app.h"

namespace qm::testing {

// A stand-in `claude` script in a temporary folder put first on the
// program's PATH; the folder goes with it.
class ClaudeOnPath {
 public:
  explicit ClaudeOnPath(const std::string& script) {
    char tmpl[] = "/tmp/qm-e2e-bin-XXXXXX";
    bin_ = mkdtemp(tmpl);
    std::ofstream(bin_ / "claude") << script;
    std::filesystem::permissions(bin_ / "claude", std::filesystem::perms::owner_all);
  }
  ~ClaudeOnPath() { std::filesystem::remove_all(bin_); }
  DesktopApp::Options options() const {
    DesktopApp::Options o;
    o.env = {{"PATH", bin_.string() + ":" + getenv("PATH")}};
    return o;
  }

 private:
  std::filesystem::path bin_;
};

}  // namespace qm::testing
