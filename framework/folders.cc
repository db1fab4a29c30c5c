/*
 * Resolves per-application data and cache folders under the XDG base directories, and also gives
 * the temporary folder.
 */
#include "framework/folders.h"

#include <cstdlib>

#include "common/xdg_base.h"

namespace qm {
namespace {

Result<std::filesystem::path> xdg_base(const char* var, const char* fallback) {
  auto base = xdg_base_dir(var, fallback, XdgValues::kAbsoluteOnly);
  // Every failure of xdg_base_dir becomes the same "unknown path" error, whatever its cause.
  if (!base) return Err("unknown path");
  return std::filesystem::path(*base);
}

}  // namespace

Result<std::filesystem::path> app_data_dir(const std::string& identifier) {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!base.ok()) return base;
  return *base / identifier;
}

Result<std::filesystem::path> app_cache_dir(const std::string& identifier) {
  auto base = xdg_base("XDG_CACHE_HOME", ".cache");
  if (!base.ok()) return base;
  return *base / identifier;
}

std::filesystem::path temp_dir() {
  // An empty TMPDIR counts as unset, so it also falls back to /tmp.
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  return "/tmp";
}

}  // namespace qm
