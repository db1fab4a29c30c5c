// Process exit and restart.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "framework/app.h"
#include "framework/plugin.h"

namespace qm {

class ProcessPlugin : public Plugin {
 public:
  std::string name() const override { return "process"; }

  // Starts this program again (/proc/self/exe) with this process's
  // arguments after the program name, then ends the application with status
  // 0. Nothing is stopped first. When the program cannot be started again,
  // nothing is reported and the application still ends.
  [[noreturn]] void restart(const AppHandle& app) const;
};

// This process's command-line arguments after the program name, read from
// /proc/self/cmdline.
Result<std::vector<std::string>> own_arguments();

}  // namespace qm
