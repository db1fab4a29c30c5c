#include "common/os_error.h"

#include <cerrno>
#include <cstring>

namespace qm {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

Err os_error(int errnum) { return Err(os_error_text(errnum), errnum); }

Err last_os_error() { return os_error(errno); }

}  // namespace qm
