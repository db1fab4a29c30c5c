// The file-system plugin: file reading for the built-in page. It has no
// behaviour here and is kept for its place among the plugins the desktop
// program registers (shell, updater, process, settings store, file system,
// dialogs; src/app.cc): this build offers pages none of its commands and no
// native code reads through it.
#pragma once

#include "framework/plugin.h"

namespace qm {

class FsPlugin : public Plugin {
 public:
  std::string name() const override { return "fs"; }
};

}  // namespace qm
