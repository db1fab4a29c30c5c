#include "sidecar/tessivault-drive/sync/upload_tracker.h"

namespace tessivault {
namespace {

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

FileStamp FileStamp::of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec),
          static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

void UploadTracker::begin_pass() {
  std::lock_guard lock(mu_);
  current_.clear();
  visited_.clear();
  seen_.clear();
}

void UploadTracker::visit_folder(const std::string& dir) {
  std::lock_guard lock(mu_);
  visited_.insert(dir);
}

void UploadTracker::listed(const std::string& path) {
  std::lock_guard lock(mu_);
  sent_.erase(path);
}

bool UploadTracker::claim(const std::string& path, const FileStamp& stamp) {
  std::lock_guard lock(mu_);
  seen_.insert(path);
  current_[path] = stamp;
  if (in_flight_.count(path)) return false;
  if (auto sent = sent_.find(path); sent != sent_.end()) {
    if (sent->second == stamp) return false;  // sent as it is; waiting for the listing
    sent_.erase(sent);
  }
  auto before = previous_.find(path);
  if (before == previous_.end() || !(before->second == stamp)) return false;  // still changing
  in_flight_.insert(path);
  return true;
}

void UploadTracker::finished(const std::string& path, const std::optional<FileStamp>& sent) {
  std::lock_guard lock(mu_);
  in_flight_.erase(path);
  if (sent) sent_[path] = *sent;
}

void UploadTracker::end_pass() {
  std::lock_guard lock(mu_);
  previous_.swap(current_);
  current_.clear();
  for (auto it = sent_.begin(); it != sent_.end();) {
    bool gone = visited_.count(folder_of(it->first)) && !seen_.count(it->first);
    it = gone ? sent_.erase(it) : std::next(it);
  }
}

bool UploadTracker::in_flight(const std::string& path) const {
  std::lock_guard lock(mu_);
  return in_flight_.count(path) > 0;
}

}  // namespace tessivault
