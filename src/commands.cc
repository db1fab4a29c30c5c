/*
 * Maps each page command name to a handler in one table and runs it. dispatch_command scans
 * kCommands for the exact name, then either runs the entry on the calling thread or moves the call
 * into a spawned task. Each entry reads its named arguments through with_args, or ignores them
 * through no_args, and answers the call with the body's result. pty_write instead answers later
 * through its own callback.
 */
#include "src/commands.h"

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "src/dev_config.h"
#include "src/drive_control.h"
#include "src/folder_tools.h"
#include "src/git.h"
#include "src/gpu.h"
#include "src/model_server.h"
#include "src/models.h"
#include "src/pty.h"
#include "src/pull.h"
#include "src/settings.h"
#include "src/update.h"

namespace qm {
namespace {

// Reads the page arguments `keys` in order as Args...; the first that cannot
// be read rejects the call and the body does not run. Otherwise answers the
// call with body(args...); a body that gives nothing answers by itself.
template <class... Args, class Body>
void with_args(Invoke& call, std::array<std::string_view, sizeof...(Args)> keys, Body&& body) {
  // One empty optional per argument type, filled in key order; the body runs only once all are
  // filled.
  std::tuple<std::optional<Args>...> values;
  bool ok = true;
  size_t i = 0;
  // After one read fails, the remaining slots are skipped, so only the first error is sent as the
  // rejection.
  auto read_one = [&](auto& slot) {
    if (!ok) return;
    using T = typename std::remove_reference_t<decltype(slot)>::value_type;
    // keys[i++] pairs each slot with its key by position, which holds because the comma fold below
    // visits slots left to right.
    auto r = read_arg<T>(call, keys[i++]);
    if (!r.ok()) {
      call.reply->reject_text(r.error());
      ok = false;
      return;
    }
    slot = std::move(r).value();
  };
  // With keys {"sessionId","data"}, a bad sessionId is therefore reported even when data is also
  // missing.
  std::apply([&](auto&... slot) { (read_one(slot), ...); }, values);
  if (!ok) return;
  auto run = [&] { return std::apply([&](auto&... slot) { return body(std::move(*slot)...); }, values); };
  // A void body, such as pty_write's, answers the call itself, so nothing is sent here.
  if constexpr (std::is_void_v<decltype(run())>) {
    run();
  } else {
    call.answer(run());
  }
}

// A command without page arguments: the argument object is ignored.
template <class Body>
void no_args(Invoke& call, Body&& body) {
  // No argument is read, so a command without page arguments runs even when the payload is not an
  // object.
  call.answer(body());
}

using Run = void (*)(const AppHandle&, Invoke&);

// The exact page name, whether the entry runs in a spawned task, and the handler that reads
// arguments and answers.
struct CommandEntry {
  std::string_view name;
  bool async;
  Run run;
};

using S = std::string;
using OptS = std::optional<std::string>;

// Searched in order by exact name; only the first entry with a name runs, so the names must stay
// distinct.
constexpr CommandEntry kCommands[] = {
    // Terminal sessions.
    {"pty_create", true,
     [](const AppHandle& app, Invoke& call) {
       with_args<S, S>(call, {"sessionId", "workspacePath"}, [&](S id, S ws) {
         return pty_create(app, app.state<PtyStore>(), id, ws);
       });
     }},
    {"pty_write", false,
     [](const AppHandle& app, Invoke& call) {
       with_args<S, S>(call, {"sessionId", "data"}, [&](S id, S data) {
         pty_write(app, app.state<PtyStore>(), id, std::move(data),
                   [reply = call.reply](const CommandResult& r) {
                     if (r.ok()) reply->resolve(r.value());
                     else reply->reject_text(r.error());
                   });
       });
     }},
    {"pty_resize", false,
     [](const AppHandle& app, Invoke& call) {
       // uint16_t arguments refuse values above 65535, negatives, fractions and strings, as the
       // command tests show.
       with_args<S, uint16_t, uint16_t>(call, {"sessionId", "rows", "cols"}, [&](S id, uint16_t r, uint16_t c) {
         return pty_resize(app.state<PtyStore>(), id, r, c);
       });
     }},
    {"pty_kill", false,
     [](const AppHandle& app, Invoke& call) {
       with_args<S>(call, {"sessionId"}, [&](S id) { return pty_kill(app.state<PtyStore>(), id); });
     }},
    // Restart: no reply, the process ends.
    {"restart_app", false, [](const AppHandle& app, Invoke&) { restart_app(app); }},
    // Drive control.
    {"drive_mount", true,
     [](const AppHandle& app, Invoke& call) {
       with_args<S, S>(call, {"token", "mountPoint"}, [&](S token, S mount) { return drive_mount(app, token, mount); });
     }},
    {"drive_unmount", false, [](const AppHandle& app, Invoke& call) { no_args(call, [&] { return drive_unmount(app); }); }},
    {"drive_status", false, [](const AppHandle& app, Invoke& call) { no_args(call, [&] { return drive_status(app); }); }},
    // Model server.
    {"ollama_start", true, [](const AppHandle& app, Invoke& call) { no_args(call, [&] { return ollama_start(app); }); }},
    {"ollama_stop", false, [](const AppHandle& app, Invoke& call) { no_args(call, [&] { return ollama_stop(app); }); }},
    {"ollama_status", false, [](const AppHandle& app, Invoke& call) { no_args(call, [&] { return ollama_status(app); }); }},
    {"ollama_clean_data", true,
     [](const AppHandle& app, Invoke& call) { no_args(call, [&] { return ollama_clean_data(app); }); }},
    {"ollama_list", true, [](const AppHandle& app, Invoke& call) { no_args(call, [&] { return ollama_list(app); }); }},
    {"ollama_delete", true,
     [](const AppHandle& app, Invoke& call) {
       with_args<S>(call, {"model"}, [&](S model) { return ollama_delete(app, model); });
     }},
    {"ollama_pull", true,
     [](const AppHandle& app, Invoke& call) {
       with_args<S>(call, {"model"}, [&](S model) { return ollama_pull(app, model); });
     }},
    // GPU.
    {"detect_gpu", true, [](const AppHandle& app, Invoke& call) { no_args(call, [&] { return detect_gpu(app); }); }},
    {"ollama_install_gpu_libs", true,
     [](const AppHandle& app, Invoke& call) { no_args(call, [&] { return ollama_install_gpu_libs(app); }); }},
    {"ollama_gpu_libs_installed", false,
     [](const AppHandle& app, Invoke& call) { no_args(call, [&] { return ollama_gpu_libs_installed(app); }); }},
    // Workspace git.
    {"git_status", true,
     [](const AppHandle& app, Invoke& call) { with_args<S>(call, {"path"}, [&](S p) { return git_status(app, p); }); }},
    {"git_current_branch", true,
     [](const AppHandle& app, Invoke& call) {
       with_args<S>(call, {"path"}, [&](S p) { return git_current_branch(app, p); });
     }},
    {"git_pull", true,
     [](const AppHandle& app, Invoke& call) { with_args<S>(call, {"path"}, [&](S p) { return git_pull(app, p); }); }},
    {"git_commit_push", true,
     [](const AppHandle& app, Invoke& call) {
       with_args<S, S>(call, {"path", "message"}, [&](S p, S m) { return git_commit_push(app, p, m); });
     }},
    // Settings.
    {"get_dev_config", true, [](const AppHandle& app, Invoke& call) { no_args(call, [&] { return get_dev_config(app); }); }},
    {"set_dev_config", true,
     [](const AppHandle& app, Invoke& call) {
       with_args<DevConfig>(call, {"config"}, [&](DevConfig c) { return set_dev_config(app, c); });
     }},
    {"ollama_get_models_path", false,
     [](const AppHandle& app, Invoke& call) { no_args(call, [&] { return ollama_get_models_path(app); }); }},
    {"ollama_set_models_path", false,
     [](const AppHandle& app, Invoke& call) {
       // OptS lets the path be absent or null; both are read as an empty optional.
       with_args<OptS>(call, {"path"}, [&](OptS p) { return ollama_set_models_path(app, p); });
     }},
    // Folder tools.
    {"pick_workspace_folder", true,
     [](const AppHandle& app, Invoke& call) { no_args(call, [&] { return pick_workspace_folder(app); }); }},
    {"list_dir", true,
     [](const AppHandle& app, Invoke& call) { with_args<S>(call, {"path"}, [&](S p) { return list_dir(app, p); }); }},
};

// Keeps the table equal to the count of 28 named in the header; adding or removing an entry means
// updating both.
static_assert(std::size(kCommands) == 28);

}  // namespace

bool dispatch_command(const AppHandle& app, Invoke& call) {
  for (const CommandEntry& c : kCommands) {
    // string_view comparison is byte for byte, so a different case, extra space or mere prefix
    // never matches.
    if (c.name != call.command) continue;
    if (c.async) {
      // Moved, never copied: the task owns the call and its reply channel.
      auto owned = std::make_shared<Invoke>(std::move(call));
      // The task captures the handle, the owned call and the run pointer by value, so it does not
      // depend on this frame.
      app.spawn([app, owned, run = c.run] { run(app, *owned); });
    } else {
      c.run(app, call);
    }
    return true;
  }
  // The call is left untouched for the caller to reject as not found.
  return false;
}

}  // namespace qm
