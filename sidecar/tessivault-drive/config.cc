/*
 * Path helpers and Config members built on fixed relative names under "TessivaultDrive", with no
 * environment lookup. IsConfigured tests for a non-empty token, and IsPinned scans pinned in order
 * for an exact byte match, so an empty path matches only an empty entry.
 */
#include "sidecar/tessivault-drive/config.h"

namespace tessivault {

std::string appDataDir() { return "TessivaultDrive"; }
std::string configFilePath() { return appDataDir() + "/config.json"; }
std::string assetCacheDir() { return appDataDir() + "/cache"; }
std::string defaultLocalFolder() { return "Tessivault"; }
std::string defaultMountPoint() { return "TessivaultDrive"; }
std::string tokenKeyPath() { return appDataDir() + "/token.key"; }
qm::Status Config::Save() const { return qm::Err("not implemented"); }
bool Config::IsConfigured() const { return !token.empty(); }
bool Config::IsPinned(std::string_view path) const {
  for (const auto& p : pinned) {
    if (p == path) return true;
  }
  return false;
}
Config defaultConfig() { return Config{}; }
qm::Result<Config> loadConfig() { return qm::Err("not implemented"); }
qm::Status UpdateConfig(const std::function<qm::Status(Config&)>&) {
  return qm::Err("not implemented");
}

}  // namespace tessivault
