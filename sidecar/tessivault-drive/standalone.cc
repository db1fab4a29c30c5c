#include "sidecar/tessivault-drive/standalone.h"

#include <sys/stat.h>

#include <cstdio>

#include "common/make_dirs.h"
#include "sidecar/tessivault-drive/service/api.h"
#include "sidecar/tessivault-drive/background_task.h"
#include "sidecar/tessivault-drive/config/config.h"
#include "sidecar/tessivault-drive/fs/fs.h"
#include "sidecar/tessivault-drive/fs/fuse_host.h"
#include "sidecar/tessivault-drive/web/loopback_server.h"
#include "sidecar/tessivault-drive/web/mgmt_api.h"
#include "sidecar/tessivault-drive/fs/mount.h"
#include "sidecar/tessivault-drive/web/setup_server.h"
#include "sidecar/tessivault-drive/sync/sync.h"

namespace tessivault {

int run_setup_mode() { return run_setup().ok() ? 0 : 1; }

int run_standalone() {
  auto config = load_config();
  if (!config.ok()) {
    std::fprintf(stderr, "tessivault-drive: cannot load config: %s\n", config.error().c_str());
    return 1;
  }
  if (config->token.empty()) {
    std::fprintf(stderr, "tessivault-drive: not configured\n");
    std::fprintf(stderr, "  Opening setup wizard at http://127.0.0.1:%d …\n", kMgmtPort);
    // A wizard that could not run has said why; the token decides.
    (void)run_setup();
    config = load_config();
    if (!config.ok() || config->token.empty()) {
      std::fprintf(stderr, "tessivault-drive: setup incomplete — exiting\n");
      return 1;
    }
  }

  // Before the drive's threads start: the ending signals reach the mount
  // alone (the wizard above could still be ended by them).
  hold_ending_signals();

  // Failures are ignored: the downloads and the prefetch then fail on their
  // own. Both hold copies of the user's assets, so folders made here are the
  // user's alone; an existing local folder keeps the permission its owner
  // gave it, while the drive's own cache folder is always closed to others.
  (void)qm::make_dirs(config->local_folder, 0700);
  (void)qm::make_dirs(asset_cache_dir(), 0700);
  (void)::chmod(asset_cache_dir().c_str(), 0700);

  auto client = new_api_client(config->api_url, config->token);
  auto fs = new_orvel_fs(client, asset_cache_dir());
  fs->set_local_folder(config->local_folder);

  auto syncer = new_syncer(client, config->local_folder);
  run_on_own_thread("the syncer", [syncer] { syncer->run(); });
  run_on_own_thread("the management API", run_management_api);

  std::printf("tessivault-drive: mounting %s  (local: %s)\n", config->mount_point.c_str(),
              config->local_folder.c_str());
  std::fflush(stdout);
  // The mount point is used as configured: no default takes an empty one's place.
  if (qm::Status mounted = mount_drive(fs, config->mount_point); !mounted.ok()) {
    // The cause first, then the lines every failed mount ends with.
    std::fprintf(stderr, "tessivault-drive: %s\n", mounted.error().c_str());
    // The process ends at once; the syncer is not stopped first.
    std::fputs("tessivault-drive: mount failed — is WinFsp installed?\n"
               "  → Install FUSE 3 (the fuse3 package) and retry\n",
               stderr);
    return 1;
  }
  syncer->stop();
  return 0;
}

}  // namespace tessivault
