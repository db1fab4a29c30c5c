#include "src/update.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "framework/plugins/process_plugin.h"
#include "framework/plugins/updater.h"

namespace qm {
namespace {

// One attempt, shared by its steps. The waits on the network run outside the
// runtime's workers; the steps between them run on a worker.
struct Attempt {
  Attempt(AppHandle h, std::unique_ptr<Updater> u, std::function<void()> d)
      : app(std::move(h)), updater(std::move(u)), done(std::move(d)) {}
  AppHandle app;
  std::unique_ptr<Updater> updater;
  std::function<void()> done;  // the loop's next step, run once at the end
  Result<std::string> feed = Err("not fetched");
  std::optional<UpdateInfo> update;
  Result<std::string> package = Err("not downloaded");
};
using AttemptPtr = std::shared_ptr<Attempt>;

// Ends the attempt: whatever it held is released before the loop goes on.
void finish(const AttemptPtr& a) {
  std::function<void()> done = std::move(a->done);
  a->updater.reset();
  a->update.reset();
  a->feed = Err("");
  a->package = Err("");
  done();
}

// Runs `wait` on a thread outside the workers, then `then` on a worker. No
// thread for the wait: the attempt ends.
void wait_then(const AttemptPtr& a, void (*wait)(Attempt&), void (*then)(const AttemptPtr&)) {
  Status started = a->app.spawn_blocking([a, wait] { wait(*a); }, [a, then] { then(a); });
  if (!started.ok()) finish(a);
}

void install_downloaded(const AttemptPtr& a) {
  // A successful install ends the process here.
  if (a->package.ok()) (void)a->updater->install(*a->update, *a->package);
  finish(a);
}

void download_offered(const AttemptPtr& a) {
  if (!a->feed.ok()) return finish(a);
  auto offered = a->updater->read_feed(*a->feed);
  if (!offered.ok() || !offered->has_value()) return finish(a);
  a->update = std::move(**offered);
  wait_then(
      a,
      [](Attempt& at) {
        at.package = at.updater->download(*at.update, [](size_t, std::optional<uint64_t>) {}, [] {});
      },
      install_downloaded);
}

}  // namespace

void install_update_round(const AppHandle& app, std::function<void()> done) {
  auto updater = app.plugin<UpdaterPlugin>().updater(app);
  if (!updater.ok()) return done();
  auto a = std::make_shared<Attempt>(app, std::move(updater).value(), std::move(done));
  wait_then(a, [](Attempt& at) { at.feed = at.updater->fetch_feed(); }, download_offered);
}

void update_check_loop(const AppHandle& app, UpdateTimer timer) {
  // Each attempt works on a copy of the handle of its own, released with
  // everything else the attempt held when it ends. The next attempt is
  // spawned by the timer; no worker is held while the loop waits.
  install_update_round(AppHandle(app), [app, timer] {
    timer(kUpdatePause, [app, timer] { update_check_loop(app, timer); });
  });
}

void update_check_loop(const AppHandle& app) {
  update_check_loop(app, [app](std::chrono::milliseconds delay, std::function<void()> next) {
    app.spawn_after(delay, std::move(next));
  });
}

void restart_app(const AppHandle& app) { app.plugin<ProcessPlugin>().restart(app); }

}  // namespace qm
