/*
 * Creates a folder and its missing parents by calling mkdir on each successive prefix, then
 * confirms that the result is a directory.
 */
#include "sidecar/tessivault-drive/make_dirs.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/os_error.h"

namespace tessivault {

qm::Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return qm::Err(qm::os_error_text(ENOENT));
  // Each prefix ending before a slash, then the whole path.
  for (size_t i = 1; i <= path.size(); ++i) {
    // For "/a/b" this tries "/a" and then "/a/b"; i starts at 1, so the empty prefix before a
    // leading slash is never tried.
    if (i < path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    // EEXIST is also returned for a plain file, which is why the stat below checks the type.
    if (::mkdir(prefix.c_str(), mode) == 0 || errno == EEXIST) continue;
    return qm::Err(qm::last_os_error_text());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return qm::Err(qm::last_os_error_text());
  if (!S_ISDIR(st.st_mode)) return qm::Err(qm::os_error_text(ENOTDIR));
  return qm::Status::Ok();
}

}  // namespace tessivault
