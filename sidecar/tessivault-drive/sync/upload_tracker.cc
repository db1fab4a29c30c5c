#include "sidecar/tessivault-drive/sync/upload_tracker.h"

namespace tessivault {
namespace {

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

FileStamp FileStamp::Of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec),
          static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

void UploadTracker::BeginPass() {
  std::lock_guard lock(mu_);
  current_.clear();
  visited_.clear();
  seen_.clear();
}

void UploadTracker::VisitFolder(const std::string& dir) {
  std::lock_guard lock(mu_);
  visited_.insert(dir);
}

void UploadTracker::Listed(const std::string& path) {
  std::lock_guard lock(mu_);
  sent_.erase(path);
}

bool UploadTracker::Claim(const std::string& path, const FileStamp& stamp) {
  std::lock_guard lock(mu_);
  seen_.insert(path);
  current_[path] = stamp;
  if (inFlight_.count(path)) return false;
  if (auto sent = sent_.find(path); sent != sent_.end()) {
    if (sent->second == stamp) return false;  // sent as it is; waiting for the listing
    sent_.erase(sent);
  }
  auto before = previous_.find(path);
  if (before == previous_.end() || !(before->second == stamp)) return false;  // still changing
  inFlight_.insert(path);
  return true;
}

void UploadTracker::Finished(const std::string& path, const std::optional<FileStamp>& sent) {
  std::lock_guard lock(mu_);
  inFlight_.erase(path);
  if (sent) sent_[path] = *sent;
}

void UploadTracker::EndPass() {
  std::lock_guard lock(mu_);
  previous_.swap(current_);
  current_.clear();
  for (auto it = sent_.begin(); it != sent_.end();) {
    bool gone = visited_.count(FolderOf(it->first)) && !seen_.count(it->first);
    it = gone ? sent_.erase(it) : std::next(it);
  }
}

bool UploadTracker::InFlight(const std::string& path) const {
  std::lock_guard lock(mu_);
  return inFlight_.count(path) > 0;
}

}  // namespace tessivault
