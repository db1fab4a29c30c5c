/*
 * One stat() call decides, so any lookup failure counts as absent.
 */
#include "common/file_exists.h"

#include <sys/stat.h>

namespace qm {

bool exists_following_links(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace qm
