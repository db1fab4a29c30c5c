// Installing the model server's GPU libraries from the release archive: the
// archive's tree "lib/ollama/" is copied into the GPU-library folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace qm {

// Where an archive entry named `full_name` goes below the GPU-library folder,
// or nothing when it is not installed. An entry is installed when its name
// begins with "lib/ollama/" in any letter case and its file name (the part
// after the last "/") is not empty; the relative name is the rest after those
// 11 characters, lexically normalised. Refused (nothing): a relative name
// that is absolute, that climbs out of the folder with "..", or that names
// the folder itself.
std::optional<std::filesystem::path> gpu_lib_relative_name(std::string_view full_name);

// Extracts the archive at `archive` (tar or zip, any compression libarchive
// reads) into `gpu_lib_dir`, entry by entry in archive order, for the entries
// that gpu_lib_relative_name accepts: missing parent folders are created and
// a file already at the target is replaced (through a rename, so a library
// that a running server has mapped stays intact and a link planted at the
// target is replaced, never written through). Symbolic-link entries are
// created only when they point at a sibling by plain file name; folders, hard
// links and other kinds of entries are skipped. Nothing is ever written
// outside `gpu_lib_dir`; files there that the archive does not hold are left
// alone. Stops at the first failure with its message; entries written before
// it stay in place.
Status extract_gpu_libs(const std::filesystem::path& archive, const std::filesystem::path& gpu_lib_dir);

}  // namespace qm
