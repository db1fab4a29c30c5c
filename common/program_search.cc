/*
 * Finds a program by name in a colon-separated folder list, or in kDefaultProgramPath when no list
 * is given. It returns the first entry that is a regular file the caller may execute, made
 * absolute when possible.
 */
#include "common/program_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace qm {

std::optional<std::string> find_program_in_path(std::string_view name, std::optional<std::string_view> path_list) {
  namespace fs = std::filesystem;
  const std::string_view folders = path_list ? *path_list : kDefaultProgramPath;
  // An empty name, or one with "/" or NUL, is never searched for.
  if (name.empty() || name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return std::nullopt;
  size_t start = 0;
  // The `<=` also examines the entry after a trailing colon. Empty entries are skipped, not
  // treated as the current folder.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string_view::npos) end = folders.size();
    const std::string_view dir = folders.substr(start, end - start);
    start = end + 1;
    // Also a folder that holds a NUL byte: it names no folder.
    if (dir.empty() || dir.find('\0') != std::string_view::npos) continue;
    const std::string candidate = (fs::path(std::string(dir)) / std::string(name)).string();
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // AT_EACCESS checks execute permission with the effective IDs, as exec does.
    if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) != 0) continue;
    std::error_code ec;
    const fs::path absolute = fs::absolute(candidate, ec);
    // If absolute() fails, the joined path is returned as built.
    return ec ? candidate : absolute.string();
  }
  return std::nullopt;
}

}  // namespace qm
