// Semantic versions (semver 2.0.0) and their precedence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qm {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  // Dot-separated pre-release identifiers ("rc", "1" of "-rc.1"); empty for a
  // release. Build metadata is dropped: it takes no part in precedence.
  std::vector<std::string> pre;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]", with an optional leading "v" as
// release feeds often write it. Numbers have no leading zeros.
Result<SemVer> parse_semver(std::string_view text);

// Precedence: negative when a < b, zero when equal, positive when a > b.
// A pre-release sorts before its release; numeric identifiers compare as
// numbers and before alphanumeric ones, which compare in ASCII order.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace qm
