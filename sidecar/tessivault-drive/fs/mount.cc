#include "sidecar/tessivault-drive/fs/mount.h"

namespace tessivault {

std::vector<std::string> driveMountOptions() {
  return {"-ofsname=Tessivault", "-osubtype=tessivault", "-oauto_unmount"};
}

bool mountDrive(const std::shared_ptr<OrvelFS>& fs, const std::string& mount_point) {
  FileSystemHost host(fs.get());
  host.SetCapReaddirPlus(true);
  return host.Mount(mount_point, driveMountOptions());
}

}  // namespace tessivault
