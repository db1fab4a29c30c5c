/*
 * Joins a folder and a name, adding at most one slash between them.
 */
#include "common/path_join.h"

namespace qm {

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  // No slash is added after an empty base, so an empty base gives `name` unchanged.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace qm
