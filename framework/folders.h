// The application's folders (XDG base directories on Linux).
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace qm {

// $XDG_DATA_HOME/<identifier>, default ~/.local/share/<identifier>. Fails
// when neither XDG_DATA_HOME nor HOME gives an absolute folder.
Result<std::filesystem::path> app_data_dir(const std::string& identifier);

// $XDG_CACHE_HOME/<identifier>, default ~/.cache/<identifier>.
Result<std::filesystem::path> app_cache_dir(const std::string& identifier);

// $TMPDIR, or /tmp.
std::filesystem::path temp_dir();

}  // namespace qm
