// The shell plugin: spawning and opening outside programs from pages. It has
// no behaviour here and is kept for its place among the plugins the desktop
// program registers (shell, updater, process, settings store, file system,
// dialogs; src/app.cc): this build offers pages none of its commands and no
// native code starts programs through it.
#pragma once

#include "framework/plugin.h"

namespace qm {

class ShellPlugin : public Plugin {
 public:
  std::string name() const override { return "shell"; }
};

}  // namespace qm
