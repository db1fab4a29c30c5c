#include "framework/app.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "framework/async_runtime.h"
#include "framework/bridge_message.h"
#include "framework/event_name.h"
#include "framework/folders.h"
#include "framework/gtk/gtk_shell.h"
#include "framework/origin.h"
#include "framework/shell.h"
#include "framework/window.h"

namespace qm {

// Everything an AppHandle shares. Immutable after the build, except what the
// runtime, the shell and the event queue guard themselves.
struct AppCore {
  AppConfig config;
  StateRegistry states;
  StateRegistry plugins;
  std::vector<std::shared_ptr<Plugin>> plugin_order;
  CommandHandler handler;
  SetupHook setup;
  std::shared_ptr<Shell> shell;
  AsyncRuntime* runtime = nullptr;  // process-wide, see shared_runtime()
  std::shared_ptr<EventQueue> events;
};

constexpr const char* kBadEventNameText =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

// How many events are with the page at once. One: while the page runs its
// listeners, what comes next waits (and merges) in the queue.
constexpr size_t kEventsWithPage = 1;

unsigned runtime_worker_count() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::max(16u, 2 * hw);
}

// The runtime is created on first use and lives as long as the process: a
// task may drop the last handle on the application from a worker, which must
// never tear down the pool it runs on.
static AsyncRuntime* shared_runtime() {
  static AsyncRuntime* runtime = new AsyncRuntime(runtime_worker_count());
  return runtime;
}

const AppConfig& AppHandle::config() const { return core_->config; }
const StateRegistry& AppHandle::states() const { return core_->states; }
const StateRegistry& AppHandle::plugins() const { return core_->plugins; }

Status AppHandle::emit(std::string_view name, const Json& payload) const {
  if (!is_valid_event_name(name)) return Err(kBadEventNameText);
  core_->events->push(std::string(name), payload);
  return Status::Ok();
}

Status AppHandle::emit_text(std::string_view name, std::string text, const std::shared_ptr<EventFlow>& flow) const {
  if (!is_valid_event_name(name)) return Err(kBadEventNameText);
  flow->acquire(text.size());
  core_->events->push_text(std::string(name), std::move(text), flow);
  return Status::Ok();
}

void AppHandle::spawn(std::function<void()> task) const { core_->runtime->spawn(std::move(task)); }

void AppHandle::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) const {
  core_->runtime->spawn_after(delay, std::move(task));
}

Status AppHandle::spawn_thread(std::function<void()> task) const {
  return core_->runtime->spawn_thread(std::move(task));
}

Status AppHandle::spawn_blocking(std::function<void()> wait, std::function<void()> then) const {
  return core_->runtime->spawn_blocking(std::move(wait), std::move(then));
}

void AppHandle::run_on_main_thread(std::function<void()> fn) const {
  core_->shell->post_to_main(std::move(fn));
}

Window* AppHandle::get_window(const std::string& label) const { return core_->shell->window(label); }

Result<std::filesystem::path> AppHandle::data_dir() const {
  return app_data_dir(core_->config.identifier);
}

Result<std::filesystem::path> AppHandle::cache_dir() const {
  return app_cache_dir(core_->config.identifier);
}

void AppHandle::exit(int code) const {
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing is stopped or waited for: children and detached work outlive us.
  ::_exit(code);
}

void Application::run() {
  AppHandle app(core_);
  auto& core = *core_;
  // The setup hook runs on the main thread before the loop handles anything,
  // so no page call is handled before it returns.
  if (core.setup) {
    Status st = core.setup(app);
    if (!st.ok()) {
      std::fprintf(stderr, "error while running the application: %s\n", st.error().c_str());
      app.exit(101);
    }
  }
  core.shell->run_loop();
  app.exit(0);
}

AppBuilder::AppBuilder() = default;

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Result<Application> AppBuilder::build(AppConfig config) {
  // The shell exists before the core it calls into; the slot is filled once
  // the core is built.
  auto slot = std::make_shared<std::weak_ptr<AppCore>>();
  std::string error;
  auto shell = make_gtk_shell(
      config,
      [slot](Invoke call, bool trusted, std::string_view message) {
        if (auto c = slot->lock()) dispatch_page_message(AppHandle(c), std::move(call), trusted, message);
      },
      &error);
  if (!shell) return Err(error);
  auto app = build_with_shell(std::move(config), shell);
  if (app.ok()) *slot = app->core_;
  return app;
}

Result<Application> AppBuilder::build_with_shell(AppConfig config, std::shared_ptr<Shell> shell) {
  auto core = std::make_shared<AppCore>();
  core->config = std::move(config);
  core->states = std::move(states_);
  core->plugins = std::move(plugins_);
  core->plugin_order = std::move(plugin_order_);
  core->handler = std::move(handler_);
  core->setup = std::move(setup_);
  core->shell = std::move(shell);
  core->events = std::make_shared<EventQueue>(
      [s = core->shell](std::function<void()> fn) { s->post_to_main(std::move(fn)); },
      [s = core->shell](const std::string& name, Json payload, std::function<void()> done) {
        s->deliver_event(name, std::move(payload), std::move(done));
      },
      kEventsWithPage);
  core->runtime = shared_runtime();
  Application app;
  app.core_ = core;
  AppHandle handle(core);
  for (auto& p : core->plugin_order) p->init(handle);
  return app;
}

const CommandHandler& AppHandle::handler() const { return core_->handler; }

bool refused_by_access_rule(const AppHandle& app, const Invoke& call, bool trusted) {
  const AppConfig& cfg = app.config();
  if (call.window_label == cfg.window.label && trusted && same_origin(call.page_url, cfg.web_origin)) return false;
  call.reply->reject_text("command " + call.command + " not allowed on this page");
  return true;
}

void dispatch_allowed(const AppHandle& app, Invoke& call) {
  if (auto key = too_deep_argument(call)) {
    call.reply->reject_text(invalid_args_text(call.command, *key, "recursion limit exceeded"));
    return;
  }
  const CommandHandler& handler = app.handler();
  if (!handler || !handler(app, call)) call.reply->reject_text("command " + call.command + " not found");
}

void dispatch_page_message(const AppHandle& app, Invoke call, bool trusted, std::string_view message) {
  if (refused_by_access_rule(app, call, trusted)) return;
  call.body = read_bridge_args(message);
  dispatch_allowed(app, call);
}

}  // namespace qm
