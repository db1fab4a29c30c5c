// The sidecar mode: the drive mounted from the command line alone, as the
// desktop application starts it.
#pragma once

#include <string>

namespace tessivault {

// Runs the sidecar mode and returns the process's exit status:
// - no token: "tessivault-drive: --token is required in sidecar mode" and
//   "  For standalone use: tessivault-drive --standalone" on standard error, 1;
// - otherwise mounts an OrvelFS over the client for `api_url` and `token`
//   (asset cache in `cache_dir` unless empty) at `mount` (default
//   default_mount_point()), after "tessivault-drive: mounting at <mount point>"
//   on standard output; 0 once it is unmounted, or "tessivault-drive: mount
//   failed" and the hint line on standard error and 1 when mounting fails.
int run_sidecar(const std::string& api_url, const std::string& token, const std::string& mount,
               const std::string& cache_dir);

}  // namespace tessivault
