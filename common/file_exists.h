// Whether something is at a path.
#pragma once

#include <string>

namespace qm {

// True when `path` names an existing item, following links: a link whose
// target is missing does not count, and neither does a path that cannot be
// looked up (no permission).
bool exists_following_links(const std::string& path);

}  // namespace qm
