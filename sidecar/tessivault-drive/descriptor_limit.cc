/*
 * Raises the soft descriptor limit to the hard limit and reports the soft limit. That limit is
 * read once and cached in a function-local static, so the result depends on whether raising ran
 * first.
 */
#include "sidecar/tessivault-drive/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace tessivault {
namespace {

constexpr int64_t kFallback = 1024;
constexpr int64_t kMost = int64_t{1} << 20;

// A failed read gives 1,024; an unlimited limit gives 1 << 20. Anything else is clamped, so 10
// becomes 64.
int64_t read_limit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return rl.rlim_cur == RLIM_INFINITY ? kMost : kFallback;
  }
  return std::clamp<int64_t>(static_cast<int64_t>(rl.rlim_cur), 64, kMost);
}

}  // namespace

int64_t raise_descriptor_limit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
  return descriptor_limit();
}

int64_t descriptor_limit() {
  static const int64_t limit = read_limit();
  return limit;
}

}  // namespace tessivault
