/*
 * Resolves a base folder from an XDG variable, falling back to HOME joined with a subfolder. taken
 * filters both values by the accept rule and always rejects unset or empty ones.
 */
#include "common/xdg_base.h"

#include <cstdlib>

#include "common/path_join.h"

namespace qm {
namespace {

const char* taken(const char* value, XdgValues accept) {
  if (!value || !*value) return nullptr;
  if (accept == XdgValues::kAbsoluteOnly && value[0] != '/') return nullptr;
  return value;
}

}  // namespace

std::optional<std::string> xdg_base_dir(const char* var, const char* home_subfolder, XdgValues accept) {
  if (const char* v = taken(std::getenv(var), accept)) return std::string(v);
  if (const char* home = taken(std::getenv("HOME"), accept)) return join_path(home, home_subfolder);
  return std::nullopt;
}

}  // namespace qm
