// The application: builder, handle and event loop of our desktop framework.
//
// Threads: the main thread runs the event loop, the setup hook and the
// command handler (hence every synchronous command); the runtime's workers
// run spawned tasks; events may be emitted from any thread and reach the
// page on the main thread in the order they were emitted (see EventQueue).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "framework/app_config.h"
#include "framework/event_queue.h"
#include "framework/invoke.h"
#include "common/json.h"
#include "framework/plugin.h"
#include "framework/state_registry.h"

namespace qm {

class AsyncRuntime;
class Shell;
class Window;
struct AppCore;

// The command handler: answers whether it handled the call. A handled call
// has replied or will reply from its task; an unhandled one is rejected by
// the bridge with its not-found text.
using CommandHandler = std::function<bool(const class AppHandle&, Invoke&)>;
using SetupHook = std::function<Status(const class AppHandle&)>;

// A cheap, copyable handle on the running application; copies share it.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  const AppConfig& config() const;

  // The managed state of type T (registered before the build).
  template <class T>
  T& state() const {
    return states().get<T>();
  }

  // The plugin of type P (registered before the build).
  template <class P>
  P& plugin() const {
    return plugins().get<P>();
  }

  // Sends event `name` with `payload` to the application page. Fails for a
  // name that is not an event name (letters, digits, "-", "/", ":", "_");
  // otherwise queued for the main thread. Safe from any thread.
  Status emit(std::string_view name, const Json& payload) const;

  // Sends event `name` with `text` as its payload, like emit, counting the
  // text against `flow`: waits while the flow's texts that the page has not
  // yet handled fill its limit. Consecutive texts of one flow that wait
  // together reach the page as one event with the texts joined in order.
  Status emit_text(std::string_view name, std::string text, const std::shared_ptr<EventFlow>& flow) const;

  // Runs `task` on the asynchronous runtime, detached.
  void spawn(std::function<void()> task) const;
  // Runs `task` on the runtime after `delay`, holding no worker meanwhile.
  void spawn_after(std::chrono::milliseconds delay, std::function<void()> task) const;
  // Runs `task` on a thread outside the runtime's workers, detached, so a
  // wait on the outside holds no worker (AsyncRuntime::spawn_thread, which
  // says what may block a worker). Fails, running nothing, when no thread
  // can be started.
  Status spawn_thread(std::function<void()> task) const;
  // Runs `wait` on a thread outside the runtime's workers, then `then` on the
  // runtime (AsyncRuntime::spawn_blocking). Fails, running neither, when no
  // thread can be started.
  Status spawn_blocking(std::function<void()> wait, std::function<void()> then) const;
  // Runs `fn` on the main thread (for GTK calls). Safe from any thread.
  void run_on_main_thread(std::function<void()> fn) const;

  // The window with `label`, or nullptr. Use on the main thread.
  Window* get_window(const std::string& label) const;

  // The data folder (settings) and the local cache folder of this
  // application, named by its identifier.
  Result<std::filesystem::path> data_dir() const;
  Result<std::filesystem::path> cache_dir() const;

  // Ends the process at once with `code`, stopping nothing first.
  [[noreturn]] void exit(int code) const;

 private:
  friend void dispatch_allowed(const AppHandle&, Invoke&);
  const StateRegistry& states() const;
  const StateRegistry& plugins() const;
  const CommandHandler& handler() const;
  std::shared_ptr<AppCore> core_;
};

class Application {
 public:
  AppHandle handle() const { return AppHandle(core_); }
  // Creates the windows, runs the setup hook on the main thread, then the
  // event loop until the last window closes; then the process exits 0.
  [[noreturn]] void run();

 private:
  friend class AppBuilder;
  std::shared_ptr<AppCore> core_;
};

class AppBuilder {
 public:
  AppBuilder();

  // Registers a plugin; plugins are initialised in registration order.
  template <class P>
  AppBuilder& plugin(std::shared_ptr<P> p) {
    plugin_order_.push_back(p);
    plugins_.manage<P>(std::move(p));
    return *this;
  }

  // Registers managed state of type T.
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    states_.manage<T>(std::move(value));
    return *this;
  }

  AppBuilder& invoke_handler(CommandHandler handler);
  AppBuilder& setup(SetupHook hook);

  // Builds the application with the GTK shell (window from `config`).
  Result<Application> build(AppConfig config);

  // Builds the application around `shell`: build's last step, and the way
  // tests build one around a headless shell (framework/testing/), which has
  // no window and never handles page calls itself: tests hand it their calls
  // (framework/testing/page_call.h).
  Result<Application> build_with_shell(AppConfig config, std::shared_ptr<Shell> shell);

 private:
  StateRegistry states_;
  StateRegistry plugins_;
  std::vector<std::shared_ptr<Plugin>> plugin_order_;
  CommandHandler handler_;
  SetupHook setup_;
};

// The access rule: only window "main" with a top-level page at the
// application origin (and `trusted`, the bridge's proof that the call came
// from that page's own bridge script) may call. Rejects a refused call with
// the not-allowed text naming the command and answers true; answers false,
// touching nothing, for a call it lets through.
bool refused_by_access_rule(const AppHandle& app, const Invoke& call, bool trusted);

// Hands a call that passed the access rule to the application's command
// handler. A call whose arguments nested too deeply to be read
// (too_deep_argument) is refused with the invalid-args text naming that
// argument; a call no handler takes, with the not-found text naming the
// command. Call on the main thread.
void dispatch_allowed(const AppHandle& app, Invoke& call);

// The number of the asynchronous runtime's workers: how many tasks run at
// once. More than the processors, since the workers also run commands that
// block on outside programs.
unsigned runtime_worker_count();

// Hands a page's message `message` to the application: the access rule
// first, on `call`, the envelope (command and proof) read without the
// arguments; only a call it lets through has its arguments read from
// `message` (read_bridge_args) and goes to dispatch_allowed, so a refused
// message costs one reading pass and builds nothing of its arguments. Call
// on the main thread.
void dispatch_page_message(const AppHandle& app, Invoke call, bool trusted, std::string_view message);

}  // namespace qm
