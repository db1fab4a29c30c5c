// Display text of an operating-system error.
#pragma once

#include <string>

#include "common/result.h"

namespace qm {

// "<system message> (os error <n>)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// os_error_text(errno), read at the call.
std::string last_os_error_text();

// An error of os_error_text(errnum) whose kind is `errnum`.
Err os_error(int errnum);

// os_error(errno), read at the call.
Err last_os_error();

}  // namespace qm
