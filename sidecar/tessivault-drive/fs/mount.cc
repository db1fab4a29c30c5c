#include "sidecar/tessivault-drive/fs/mount.h"

#include "sidecar/tessivault-drive/fs/mount_point.h"

namespace tessivault {

std::vector<std::string> drive_mount_options() {
  return {"-ofsname=Tessivault", "-osubtype=tessivault", "-oauto_unmount"};
}

qm::Status mount_drive(const std::shared_ptr<OrvelFS>& fs, const std::string& mount_point) {
  QM_RETURN_IF_ERROR(check_mount_point(mount_point));
  FileSystemHost host(fs.get());
  host.set_cap_readdir_plus(true);
  if (host.mount(mount_point, drive_mount_options())) return qm::Status::Ok();
  // What the checks could not foresee; libfuse has written its own reason.
  return qm::Err("cannot mount at " + mount_point + ": FUSE refused the mount (its reason is above)");
}

}  // namespace tessivault
