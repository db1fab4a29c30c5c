#include "common/rename_no_replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace qm {
namespace {

// The file system (or the kernel) does not offer the operation at all.
bool Unsupported(int err) {
  return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP || err == EPERM;
}

}  // namespace

Status rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Status::Ok();
  }
  int err = errno;
  if (!Unsupported(err)) return os_error(err);
  // A hard link fails with EEXIST just as atomically (e.g. over NFS).
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return Status::Ok();
  }
  err = errno;
  if (!Unsupported(err)) return os_error(err);
  // Neither is offered (some FUSE file systems): check, then rename.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return os_error(EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
  return Status::Ok();
}

}  // namespace qm
