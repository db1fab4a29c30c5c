#include "src/update.h"

#include <utility>

#include "framework/plugins/process_plugin.h"
#include "framework/plugins/updater.h"

namespace qm {

void install_update_round(const AppHandle& app) {
  auto updater = app.plugin<UpdaterPlugin>().updater(app);
  if (!updater.ok()) return;
  auto update = (*updater)->check();
  if (!update.ok() || !update->has_value()) return;
  (void)(*updater)->download_and_install(
      **update, [](size_t, std::optional<uint64_t>) {}, [] {});
}

void update_check_loop(const AppHandle& app, UpdateTimer timer) {
  // Each attempt works on a copy of the handle of its own, released with
  // everything else the attempt held when it ends.
  install_update_round(AppHandle(app));
  // The next attempt is spawned by the timer; this task ends here, so the
  // pause holds no worker.
  timer(kUpdatePause, [app, timer] { update_check_loop(app, timer); });
}

void update_check_loop(const AppHandle& app) {
  update_check_loop(app, [app](std::chrono::milliseconds delay, std::function<void()> next) {
    app.spawn_after(delay, std::move(next));
  });
}

void restart_app(const AppHandle& app) { app.plugin<ProcessPlugin>().restart(app); }

}  // namespace qm
