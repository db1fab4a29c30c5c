#include "sidecar/tessivault-drive/fs/mount.h"

namespace tessivault {

std::vector<std::string> drive_mount_options() {
  return {"-ofsname=Tessivault", "-osubtype=tessivault", "-oauto_unmount"};
}

bool mount_drive(const std::shared_ptr<OrvelFS>& fs, const std::string& mount_point) {
  FileSystemHost host(fs.get());
  host.set_cap_readdir_plus(true);
  return host.mount(mount_point, drive_mount_options());
}

}  // namespace tessivault
