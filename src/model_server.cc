#include "src/model_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/lossy_utf8.h"
#include "common/nul_text.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "src/build_constants.h"
#include "src/resolver.h"
#include "src/settings.h"

namespace qm {
namespace {

using std::chrono::milliseconds;

constexpr const char* kProgram = "ollama";
// A server on this machine accepts well within these probes; they stay short
// because start-up holds the event loop and ollama_status holds its caller
// while they run.
constexpr milliseconds kStartupProbe{200};
constexpr milliseconds kStatusProbe{300};
// Gives the killed server time to let go of its files before they are
// deleted.
constexpr milliseconds kCleanPause{600};

// The model server's port: 11434 in the shipped program, a port of the build
// folder's own in the test variant.
uint16_t server_port() { return static_cast<uint16_t>(build_constants().model_server_port); }

// True when something on 127.0.0.1:`port` accepts a TCP connection within
// `timeout`; the connection is closed at once. Refusals, time-outs and every
// other failure count as nothing answering.
bool loopback_accepts(uint16_t port, milliseconds timeout) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
}

// Forced termination that counts a child that has already ended as
// terminated (its exit test then reports the end).
Status terminate(Child& child) {
  Status killed = child.kill();
  if (killed.ok()) return killed;
  auto ended = child.try_wait();
  if (ended.ok() && ended->has_value()) return Status::Ok();
  return killed;
}

// Takes the held child out of `state` (caller holds the lock); the state is
// empty afterwards.
std::optional<Child> take_child(OllamaState& state) {
  std::optional<Child> child = std::move(state.child);
  state.child.reset();
  return child;
}

// A variable's value when it is set, non-empty and valid UTF-8. An empty
// value names no folder (it would make the data folder relative to ours).
std::optional<std::string> home_from(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Deletes `folder` with everything beneath it when it exists (links
// followed for the test); a link itself is removed, not what it points to. A
// folder text the system would cut short (a NUL byte) is refused.
Status delete_folder(const std::string& folder) {
  QM_ASSIGN_OR_RETURN(auto path, os_path(folder));
  struct stat st;
  if (::stat(path, &st) != 0) return Status::Ok();
  struct stat own;
  if (::lstat(path, &own) != 0) return last_os_error();
  if (!S_ISDIR(own.st_mode) && !S_ISLNK(own.st_mode)) return os_error(ENOTDIR);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) return os_error(ec.value());
  return Status::Ok();
}

}  // namespace

EnvOverrides ollama_child_env(const AppHandle& app) {
  if (auto models = read_ollama_models_path(app)) return {{"OLLAMA_MODELS", *models}};
  return {};
}

Status start_model_server(const AppHandle& app, const std::string& program, OllamaState& state) {
  SpawnOptions options;
  options.env = ollama_child_env(app);
  QM_ASSIGN_OR_RETURN(auto child, spawn_process(program, {"serve"}, options));
  if (state.child) state.child->release();
  state.child = std::move(child);
  return Status::Ok();
}

void startup_model_server(const AppHandle& app) {
  auto program = resolve_sidecar_path(kProgram);
  if (!program.ok()) return;
  if (loopback_accepts(server_port(), kStartupProbe)) return;
  auto& state = app.state<OllamaState>();
  std::lock_guard<std::mutex> lock(state.mu);
  if (!state.child) (void)start_model_server(app, *program, state);
}

CommandResult ollama_start(const AppHandle& app) {
  auto& state = app.state<OllamaState>();
  std::lock_guard<std::mutex> lock(state.mu);
  if (state.child) {
    auto ended = state.child->try_wait();
    if (ended.ok() && !ended->has_value()) return Json(nullptr);  // still running
  }
  QM_ASSIGN_OR_RETURN(auto program, resolve_sidecar_path(kProgram));
  if (Status st = start_model_server(app, program, state); !st.ok()) {
    return Err("failed to spawn ollama: " + st.error());
  }
  return Json(nullptr);
}

CommandResult ollama_stop(const AppHandle& app) {
  auto& state = app.state<OllamaState>();
  std::lock_guard<std::mutex> lock(state.mu);
  std::optional<Child> child = take_child(state);
  if (!child) return Json(nullptr);
  Status killed = terminate(*child);
  child->release();
  QM_RETURN_IF_ERROR(killed);
  return Json(nullptr);
}

CommandResult ollama_status(const AppHandle& app) {
  auto& state = app.state<OllamaState>();
  std::lock_guard<std::mutex> lock(state.mu);
  bool alive = false;
  if (state.child) {
    auto ended = state.child->try_wait();
    if (ended.ok()) {
      if (ended->has_value()) take_child(state)->release();
      else alive = true;
    }
  }
  const bool answers = loopback_accepts(server_port(), kStatusProbe);
  return Json(answers || alive ? "running" : "stopped");
}

CommandResult ollama_clean_data(const AppHandle& app) {
  {
    auto& state = app.state<OllamaState>();
    std::lock_guard<std::mutex> lock(state.mu);
    if (std::optional<Child> child = take_child(state)) {
      (void)terminate(*child);
      child->release();
    }
  }
  std::this_thread::sleep_for(kCleanPause);
  std::string folder;
  if (auto models = read_ollama_models_path(app)) {
    folder = *models;
  } else {
    auto home = home_from("USERPROFILE");
    if (!home) home = home_from("HOME");
    if (!home) return Err("Cannot determine home directory");
    folder = (std::filesystem::path(*home) / ".ollama").string();
  }
  if (Status st = delete_folder(folder); !st.ok()) return Err("Delete failed: " + st.error());
  return Json(nullptr);
}

}  // namespace qm
