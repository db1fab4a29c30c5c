/*
 * Changes environment variables for one scope and restores them when dropped: set and unset record
 * each name's prior value, or its absence, before changing it.
 */
#include "common/testing/scoped_env.h"

#include <stdlib.h>

namespace qm::testing {

ScopedEnv::~ScopedEnv() {
  // Records are replayed newest first, so a name changed twice ends at its value from before the
  // first change.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::save(const std::string& name) {
  const char* old = ::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

}  // namespace qm::testing
