/*
 * Tracks, under one mutex, which local files a sync pass may upload. A pass calls begin_pass, then
 * visit_folder, listed and claim for what it finds, and end_pass to drop files gone from visited
 * folders. A kSend from claim marks the path in flight until finished records the accepted stamp,
 * which claim then skips while unchanged until listed clears it.
 */
#include "sidecar/tessivault-drive/sync/upload_tracker.h"

#include <algorithm>

namespace tessivault {
namespace {

using std::chrono::milliseconds;

std::string folder_of(const std::string& path) {
  // With no slash the folder is empty, so such a path counts as gone only if the empty folder was
  // visited.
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
  looks_.erase(path);
}

UploadDecision UploadTracker::claim(const std::string& path, const FileStamp& stamp,
                                    std::chrono::system_clock::time_point now,
                                    std::chrono::steady_clock::time_point steady) {
  std::lock_guard lock(mu_);
  seen_.insert(path);
  auto [look, fresh] = looks_.try_emplace(path, Look{stamp, steady});
  // A changed stamp restarts the rest measured on the steady clock.
  if (!fresh && !(look->second.stamp == stamp)) look->second = Look{stamp, steady};
  // Returns the default decision, kSkip with no wait.
  if (in_flight_.count(path)) return {};
  if (auto sent = sent_.find(path); sent != sent_.end()) {
    if (sent->second == stamp) return {};  // sent as it is; waiting for the listing
    sent_.erase(sent);
  }
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<
      std::chrono::system_clock::duration>(std::chrono::seconds(stamp.mtime_sec) +
                                           std::chrono::nanoseconds(stamp.mtime_nsec)));
  // Rested by its own time, or by what the passes saw (a clock that is off,
  // a time set in the future).
  const auto rested = std::max(std::chrono::duration_cast<milliseconds>(now - mtime),
                               std::chrono::duration_cast<milliseconds>(steady - look->second.since));
  // Example: quiet 2000 ms, mtime 500 ms ago, first seen now gives rested 500 ms and kWait 1500
  // ms. An mtime 10 s ahead makes the wall rest negative, so the steady rest alone counts and the
  // file is sent once passes have seen it unchanged for 2000 ms.
  if (rested < quiet_) return {UploadDecision::kWait, quiet_ - std::max(rested, milliseconds(0))};
  in_flight_.insert(path);
  return {UploadDecision::kSend, milliseconds(0)};
}

void UploadTracker::finished(const std::string& path, const std::optional<FileStamp>& sent) {
  std::lock_guard lock(mu_);
  in_flight_.erase(path);
  if (sent) sent_[path] = *sent;
}

void UploadTracker::end_pass() {
  std::lock_guard lock(mu_);
  auto gone = [this](const std::string& path) {
    // Gone means its folder was visited this pass but claim did not see it; files of folders not
    // visited keep their state.
    return visited_.count(folder_of(path)) && !seen_.count(path);
  };
  std::erase_if(sent_, [&](const auto& kv) { return gone(kv.first); });
  std::erase_if(looks_, [&](const auto& kv) { return gone(kv.first); });
}

bool UploadTracker::in_flight(const std::string& path) const {
  std::lock_guard lock(mu_);
  return in_flight_.count(path) > 0;
}

}  // namespace tessivault
