#include "src/drive_control.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "common/lossy_utf8.h"
#include "common/process.h"
#include "src/drive_state.h"
#include "src/resolver.h"

namespace qm {
namespace {

// "<local cache folder>/dam-cache", or nothing when the folder is unknown.
std::optional<std::filesystem::path> drive_cache_dir(const AppHandle& app) {
  auto base = app.cache_dir();
  if (!base.ok()) return std::nullopt;
  return *base / "dam-cache";
}

}  // namespace

CommandResult drive_mount(const AppHandle& app, const std::string& token, const std::string& mount_point) {
  DriveState& drive = app.state<DriveState>();
  // Held across the resolver, the folder creation and the start, so two
  // mounts at once start at most one drive program.
  std::lock_guard<std::mutex> lock(drive.mu);
  if (drive.child) return Err("already_mounted");

  QM_ASSIGN_OR_RETURN(auto program, resolve_sidecar_path("tessivault-drive"));

  std::vector<std::string> args = {"--token", token, "--mount", mount_point, "--api-url", app.config().web_origin};
  if (auto cache = drive_cache_dir(app)) {
    std::error_code ignored;
    std::filesystem::create_directories(*cache, ignored);
    // It holds copies of the user's assets: the user's alone, also when an
    // earlier run made it open to others.
    std::filesystem::permissions(*cache, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ignored);
    const std::string path = cache->string();
    if (is_valid_utf8(path)) {
      args.push_back("--cache-dir");
      args.push_back(path);
    }
  }

  auto child = spawn_process(program, args);
  if (!child.ok()) return Err("failed to spawn tessivault-drive: " + child.error());
  drive.child = std::move(child).value();
  return Json(nullptr);
}

CommandResult drive_status(const AppHandle& app) {
  DriveState& drive = app.state<DriveState>();
  std::lock_guard<std::mutex> lock(drive.mu);
  if (!drive.child) return Json("unmounted");
  QM_ASSIGN_OR_RETURN(auto ended, drive.child->try_wait());
  if (ended.has_value()) {
    drive.child.reset();
    return Json("unmounted");
  }
  return Json("mounted");
}

CommandResult drive_unmount(const AppHandle& app) {
  DriveState& drive = app.state<DriveState>();
  std::lock_guard<std::mutex> lock(drive.mu);
  std::optional<Child> child = std::move(drive.child);
  drive.child.reset();
  if (!child) return Json(nullptr);
  // Forced at once; nothing waits for the process, and releasing the handle
  // (when `child` goes) reaps it in the background.
  Status killed = child->kill();
  QM_RETURN_IF_ERROR(killed);
  return Json(nullptr);
}

}  // namespace qm
