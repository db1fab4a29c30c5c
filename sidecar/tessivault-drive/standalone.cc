#include "sidecar/tessivault-drive/standalone.h"

#include <sys/stat.h>

#include <cstdio>

#include "common/make_dirs.h"
#include "sidecar/tessivault-drive/service/api.h"
#include "sidecar/tessivault-drive/background_task.h"
#include "sidecar/tessivault-drive/service/config.h"
#include "sidecar/tessivault-drive/fs/fs.h"
#include "sidecar/tessivault-drive/web/loopback_server.h"
#include "sidecar/tessivault-drive/web/mgmt_api.h"
#include "sidecar/tessivault-drive/fs/mount.h"
#include "sidecar/tessivault-drive/web/setup_server.h"
#include "sidecar/tessivault-drive/sync/sync.h"

namespace tessivault {

int runSetupMode() { return runSetup().ok() ? 0 : 1; }

int runStandalone() {
  auto config = loadConfig();
  if (!config.ok()) {
    std::fprintf(stderr, "tessivault-drive: cannot load config: %s\n", config.error().c_str());
    return 1;
  }
  if (config->token.empty()) {
    std::fprintf(stderr, "tessivault-drive: not configured\n");
    std::fprintf(stderr, "  Opening setup wizard at http://127.0.0.1:%d …\n", mgmtPort);
    // A wizard that could not run has said why; the token decides.
    (void)runSetup();
    config = loadConfig();
    if (!config.ok() || config->token.empty()) {
      std::fprintf(stderr, "tessivault-drive: setup incomplete — exiting\n");
      return 1;
    }
  }

  // Failures are ignored: the downloads and the prefetch then fail on their
  // own. Both hold copies of the user's assets, so folders made here are the
  // user's alone; an existing local folder keeps the permission its owner
  // gave it, while the drive's own cache folder is always closed to others.
  (void)qm::make_dirs(config->local_folder, 0700);
  (void)qm::make_dirs(assetCacheDir(), 0700);
  (void)::chmod(assetCacheDir().c_str(), 0700);

  auto client = NewAPIClient(config->api_url, config->token);
  auto fs = NewOrvelFS(client, assetCacheDir());
  fs->setLocalFolder(config->local_folder);

  auto syncer = NewSyncer(client, config->local_folder);
  RunInBackground([syncer] { syncer->Run(); });
  RunInBackground(runManagementAPI);

  std::printf("tessivault-drive: mounting %s  (local: %s)\n", config->mount_point.c_str(),
              config->local_folder.c_str());
  std::fflush(stdout);
  // The mount point is used as configured: no default takes an empty one's place.
  if (!mountDrive(fs, config->mount_point)) {
    // The process ends at once; the syncer is not stopped first.
    std::fputs("tessivault-drive: mount failed — is WinFsp installed?\n"
               "  → Install FUSE 3 (the fuse3 package) and retry\n",
               stderr);
    return 1;
  }
  syncer->Stop();
  return 0;
}

}  // namespace tessivault
