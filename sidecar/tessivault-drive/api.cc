/*
 * Defines APIClient, which keeps the API address and token it is built with, and NewAPIClient,
 * which hands one out behind a shared_ptr so several holders can share it; the client's operations
 * are all const.
 */
#include "sidecar/tessivault-drive/api.h"

namespace tessivault {

// Both strings are taken by value and moved into the members.
APIClient::APIClient(std::string api_url, std::string token)
    : api_url_(std::move(api_url)), token_(std::move(token)) {}
APIClient::~APIClient() = default;

qm::Result<std::vector<Entry>> APIClient::ListDir(const std::string&) const {
  return qm::Err("not implemented");
}
std::pair<int64_t, int64_t> APIClient::GetQuota() const { return {0, 0}; }
qm::Status APIClient::Upload(const std::string&, const std::string&, std::string_view) const {
  return qm::Err("not implemented");
}
qm::Result<std::string> APIClient::ReadRange(const std::string&, int64_t, int64_t) const {
  return qm::Err("not implemented");
}
std::shared_ptr<APIClient> NewAPIClient(std::string api_url, std::string token) {
  return std::make_shared<APIClient>(std::move(api_url), std::move(token));
}
DownloadResult DownloadToFile(const std::string&, const std::string&) {
  return {DownloadOutcome::kRequestFailed, "not implemented"};
}

}  // namespace tessivault
