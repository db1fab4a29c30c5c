// The rules for the names the asset service gives (file and folder names,
// asset ids) before they name anything on this machine: shared by the file
// system, which shows and caches them, and the syncer, which makes local
// files of them.
#pragma once

#include <string>
#include <string_view>

namespace tessivault {

// True for a name that may name a local file (an asset id in the asset
// cache, a synced file or folder): not empty, not "." or "..", without "/",
// "\\", ":" or a NUL byte.
bool is_plain_file_name(const std::string& name);

// True for a name a folder listing can show: not empty, not "." or "..",
// without "/" or a NUL byte.
bool is_listable_name(std::string_view name);

}  // namespace tessivault
