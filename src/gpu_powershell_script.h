// The Windows product's GPU-library extraction: the PowerShell script that
// copies the tree "lib/ollama/" of the release zip into the GPU-library
// folder, run there as `powershell -Command <script>`. The Linux build
// extracts in-process (gpu_archive.h) instead: nothing in it calls this, so
// the linker leaves it out of `quillmere`. It is kept as the Windows layer's
// half of the GPU-library install, with its quoting tested here.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// A PowerShell single-quoted string literal whose value is exactly `text`
// (UTF-8): every character PowerShell reads as a single quote (the
// apostrophe, U+2018, U+2019, U+201A and U+201B) is doubled.
std::string powershell_single_quoted(std::string_view text);

// `text` with every backslash turned into a forward slash.
std::string with_forward_slashes(std::string_view text);

// The extraction script for the zip at `archive_text` into the folder
// `destination_text` (both with backslashes turned into forward slashes and
// entered as single-quoted literals). Statements: load
// System.IO.Compression.FileSystem; open the zip; for each entry, in order,
// whose full name matches "^lib/ollama/" (any letter case) and whose file name
// is not empty: drop the first 11 characters, join the rest to the
// destination, skip it when the full target path lies outside the
// destination, create the target's missing folders, extract it over any file
// already there; close the zip.
std::string gpu_libs_extract_script(std::string_view archive_text, std::string_view destination_text);

}  // namespace qm
