/*
 * Creates a folder and any missing parents by calling mkdir on each slash-ended prefix of the path
 * in turn, then on the whole path. A folder that already exists is accepted. Anything else in the
 * way is reported as ENOTDIR through os_error.
 */
#include "common/make_dirs.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/os_error.h"

namespace qm {
namespace {

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The early return also covers the case where the whole path already exists, so nothing is created
// or changed then.
Status make_dirs(const std::string& path, mode_t mode) {
  if (path.empty() || IsDir(path)) return Status::Ok();
  // Create each prefix that ends before a slash, then the whole path.
  for (size_t pos = path.find('/', 1); ; pos = path.find('/', pos + 1)) {
    const std::string prefix = pos == std::string::npos ? path : path.substr(0, pos);
    // Prefixes ending in "/" are skipped: for "/a/b//c/" mkdir is tried on "/a", "/a/b" and
    // "/a/b//c", but not on "/a/b/" or on the whole path. mkdir returns EEXIST for an existing
    // folder, which is why that error needs the second check.
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), mode) != 0) {
      const int err = errno;
      if (err != EEXIST || !IsDir(prefix)) {
        // EEXIST on something that is not a folder, such as a regular file, is reported as
        // ENOTDIR.
        return os_error(err == EEXIST ? ENOTDIR : err);
      }
    }
    if (pos == std::string::npos) break;
  }
  return Status::Ok();
}

}  // namespace qm
