// Installing a verified update package on Linux: the package is an installer
// program that is written to the temporary folder and started detached.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qm {

// Writes `package` to a new file "<prefix>-XXXXXX" (unique) in the
// temporary folder ($TMPDIR or /tmp), executable and readable by the user
// alone (0700). Its path; nothing is left behind on a failure.
Result<std::filesystem::path> write_installer(std::string_view package, const std::string& prefix);

// Starts `installer` without arguments, standard input empty, detached: it
// is never waited for and outlives this process. Fails when it cannot be
// started (for example a package that is no program); the file is then
// removed.
Status start_installer(const std::filesystem::path& installer);

}  // namespace qm
