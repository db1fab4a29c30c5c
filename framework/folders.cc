#include "framework/folders.h"

#include <cstdlib>

namespace qm {
namespace {

// The XDG folder from `var`, else HOME joined with `fallback`. Relative
// values are ignored, as the XDG rules require.
Result<std::filesystem::path> xdg_base(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && v[0] == '/') return std::filesystem::path(v);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return std::filesystem::path(home) / fallback;
  }
  return Err("unknown path");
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
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  return "/tmp";
}

}  // namespace qm
