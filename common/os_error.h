// Display text of an operating-system error.
#pragma once

#include <string>

namespace qm {

// "<system message> (os error <n>)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// os_error_text(errno), read at the call.
std::string last_os_error_text();

}  // namespace qm
