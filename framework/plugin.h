// A framework plugin: a named piece of native functionality that the
// application registers at start-up and reaches later by type.
#pragma once

#include <string>

namespace qm {

class AppHandle;

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The plugin's name ("store", "updater", ...).
  virtual std::string name() const = 0;
  // Called once when the application is built, in registration order.
  virtual void init(const AppHandle& /*app*/) {}
};

}  // namespace qm
