/*
 * Decides whether the drive can be mounted at a folder: check_mount_point runs its checks in a
 * fixed order and returns at the first failure, with a one-line message and, where one applies,
 * the errno as code. A missing folder is created first, so every later check sees a real
 * directory. Existing FUSE mounts are found by is_fuse_mount_root through statfs and a device
 * comparison with the parent. /dev/fuse and fusermount3 are probed last, because they concern the
 * host rather than the folder.
 */
#include "sidecar/tessivault-drive/fs/mount_point.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/make_dirs.h"
#include "common/os_error.h"
#include "common/program_search.h"
#include "common/unique_fd.h"

namespace tessivault {
namespace {

constexpr long kFuseSuperMagic = 0x65735546;

// True when `path` is the root of a FUSE file system (not merely a folder
// inside one): a file system of FUSE's type whose device differs from the
// parent folder's.
bool is_fuse_mount_root(const std::string& path, const struct stat& st) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0 || fs.f_type != kFuseSuperMagic) return false;
  struct stat parent {};
  // When the parent cannot be examined, the path is taken as a mount root, so the check refuses
  // rather than risk mounting over a drive.
  if (::stat((path + "/..").c_str(), &parent) != 0) return true;
  // A different device from the parent means a mount begins here; the same inode as the parent
  // holds only at the top of the namespace, e.g. for "/".
  return parent.st_dev != st.st_dev || parent.st_ino == st.st_ino;
}

// libfuse runs fusermount3 from its install folder, else from PATH.
bool fusermount_found() {
  // The fixed install folders are tried before PATH is searched.
  if (::access("/usr/bin/fusermount3", X_OK) == 0 || ::access("/bin/fusermount3", X_OK) == 0) return true;
  const char* path = std::getenv("PATH");
  return qm::find_program_in_path("fusermount3", path ? std::optional<std::string_view>(path) : std::nullopt)
      .has_value();
}

}  // namespace

qm::Status check_mount_point(const std::string& mount_point) {
  if (mount_point.empty()) {
    return qm::Err("cannot mount: the mount point is empty; give the folder to mount the drive on");
  }
  const std::string at = "cannot mount at " + mount_point + ": ";
  struct stat st {};
  if (::stat(mount_point.c_str(), &st) != 0) {
    const int err = errno;
    // stat on a FUSE mount whose server has gone fails with one of these; this is caught before
    // make_dirs, which would fail on the same path.
    if (err == ENOTCONN || err == ECONNABORTED) {
      return qm::Err(at + "a mount there no longer answers (" + qm::os_error_text(err) +
                         "); take it down with `fusermount3 -u " + mount_point + "` and retry",
                     err);
    }
    // Only a missing path (or a file as one of its parents, which make_dirs then reports) leads to
    // creating it; any other stat error, such as EACCES, is returned as it is.
    if (err != ENOENT && err != ENOTDIR) {
      return qm::Err(at + qm::os_error_text(err) + "; give a folder you can reach", err);
    }
    qm::Status made = qm::make_dirs(mount_point, 0755);
    if (!made.ok()) {
      return qm::Err(at + "it cannot be made as a folder (" + made.error() +
                         "); give a folder (or a path that does not exist yet)",
                     made.code());
    }
    // Stat again so that st describes the new folder for the checks below.
    if (::stat(mount_point.c_str(), &st) != 0) {
      const int e = errno;
      return qm::Err(at + qm::os_error_text(e), e);
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    return qm::Err(at + "it is not a folder; give a folder (or a path that does not exist yet)", ENOTDIR);
  }
  if (is_fuse_mount_root(mount_point, st)) {
    return qm::Err(at + "it is busy: a FUSE file system (another drive?) is mounted there; stop that drive "
                        "or take it down with `fusermount3 -u " + mount_point + "`, or choose another folder",
                   EBUSY);
  }
  // Root skips both the write check and the fusermount3 check below.
  const bool root = ::geteuid() == 0;
  if (!root && ::access(mount_point.c_str(), W_OK) != 0) {
    const int err = errno;
    return qm::Err(at + "it is not yours to mount on (" + qm::os_error_text(err) +
                       "); give a folder you own",
                   err);
  }
  // Opening the device proves FUSE is present and usable; UniqueFd closes it on every return path.
  qm::UniqueFd dev(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
  if (!dev.valid()) {
    const int err = errno;
    return qm::Err(at + "FUSE is missing: /dev/fuse: " + qm::os_error_text(err) +
                       "; load the fuse module (modprobe fuse) or, in a container, pass /dev/fuse in",
                   err);
  }
  if (!root && !fusermount_found()) {
    return qm::Err(at + "FUSE is missing: fusermount3 is not installed; install the fuse3 package", ENOENT);
  }
  return qm::Status::Ok();
}

}  // namespace tessivault
