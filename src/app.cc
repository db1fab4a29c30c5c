/*
 * Assembles and starts the desktop program. configure_app registers plugins, states and hooks on a
 * builder; run builds the configuration on a thread with an 8 MiB stack and then builds the
 * application. The framework calls app_setup once the main window exists. Either start-up failure
 * writes a message to standard error and exits with code 101.
 */
#include "src/app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "framework/plugins/dialog.h"
#include "framework/plugins/fs_plugin.h"
#include "framework/plugins/process_plugin.h"
#include "framework/plugins/shell_plugin.h"
#include "framework/plugins/store.h"
#include "framework/plugins/updater.h"
#include "framework/window.h"
#include "src/commands.h"
#include "src/drive_state.h"
#include "src/git.h"
#include "src/model_server.h"
#include "src/ollama_state.h"
#include "src/pty_store.h"
#include "src/quillmere_config.h"
#include "src/update.h"

namespace qm {

void configure_app(AppBuilder& builder) {
  builder.plugin(std::make_shared<ShellPlugin>())
      .plugin(std::make_shared<UpdaterPlugin>())
      .plugin(std::make_shared<ProcessPlugin>())
      .plugin(std::make_shared<StorePlugin>())
      .plugin(std::make_shared<FsPlugin>())
      .plugin(std::make_shared<DialogPlugin>());
  builder.manage(std::make_shared<PtyStore>())
      .manage(std::make_shared<DriveState>())
      .manage(std::make_shared<OllamaState>());
  builder.invoke_handler(dispatch_command).setup(app_setup);
}

Status app_setup(const AppHandle& app) {
  Window* main = app.get_window("main");
  // Without the main window nothing can be shown, so the hook fails before starting any background
  // work.
  if (!main) return Err("window \"main\" was not created");
  (void)main->navigate(app.config().web_origin);
  app.spawn([app] { update_check_loop(app); });
  startup_model_server(app);
  app.spawn([app] { startup_git_pull(app); });
  return Status::Ok();
}

namespace {

struct MaterialiseJob {
  AppConfig config;
};

void* materialise(void* arg) {
  // Runs on the large-stack thread and writes into the job owned by materialise_config, which
  // joins before reading it.
  static_cast<MaterialiseJob*>(arg)->config = make_app_config();
  return nullptr;
}

// The configuration is made on a thread with an 8 MiB stack, as the product
// makes it, so a system that cannot give that thread stops start-up with the
// product's own message rather than somewhere later.
bool materialise_config(AppConfig* out) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  MaterialiseJob job;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &materialise, &job);
  pthread_attr_destroy(&attr);
  // When the thread cannot be created the job is never filled and the caller reports the stack
  // failure.
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  *out = std::move(job.config);
  return true;
}

}  // namespace

void run() {
  AppBuilder builder;
  configure_app(builder);
  AppConfig config;
  if (!materialise_config(&config)) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::fflush(stderr);
    // _Exit skips atexit handlers and static destructors, so stderr is flushed just before it or
    // the message could be lost.
    std::_Exit(101);
  }
  auto app = builder.build(std::move(config));
  if (!app.ok()) {
    std::fprintf(stderr, "error while running the application: %s\n", app.error().c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  app->run();
}

}  // namespace qm
