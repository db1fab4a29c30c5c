#include "sidecar/tessivault-drive/sidecar_mode.h"

#include <cstdio>

#include "sidecar/tessivault-drive/config/config.h"
#include "sidecar/tessivault-drive/fs/fuse_host.h"
#include "sidecar/tessivault-drive/fs/mount.h"

namespace tessivault {

int run_sidecar(const std::string& api_url, const std::string& token, const std::string& mount,
               const std::string& cache_dir) {
  // Before any thread starts: the ending signals reach the mount alone.
  hold_ending_signals();
  if (token.empty()) {
    std::fputs("tessivault-drive: --token is required in sidecar mode\n"
               "  For standalone use: tessivault-drive --standalone\n",
               stderr);
    return 1;
  }
  std::string mount_point = mount.empty() ? default_mount_point() : mount;
  auto fs = new_orvel_fs(new_api_client(api_url, token), cache_dir);
  std::printf("tessivault-drive: mounting at %s\n", mount_point.c_str());
  std::fflush(stdout);
  qm::Status mounted = mount_drive(fs, mount_point);
  if (mounted.ok()) return 0;
  // The cause first, then the lines every failed mount ends with.
  std::fprintf(stderr, "tessivault-drive: %s\n", mounted.error().c_str());
  std::fputs("tessivault-drive: mount failed\n"
             "  \u2192 Install FUSE 3 (the fuse3 package) and retry\n",
             stderr);
  return 1;
}

}  // namespace tessivault
