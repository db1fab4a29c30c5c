/*
 * Implements FakeClient's setters and its APIClient overrides around the one mutex `mu_`: setters
 * fill the maps and fields, and each override reads them under the same lock and records the call.
 * `list_dir` checks `failing_` before `listings_`, so a failure set by `fail_listing` wins until
 * `set_listing` is called again for that path. `upload_from` drains the whole source before it
 * locks and records. The nested Reader locks its owner's mutex and serves substrings of `blobs_`,
 * recording every range it is asked for.
 */
#include "sidecar/tessivault-drive/testing/fake_client.h"

#include <algorithm>

namespace tessivault::testing {

// Erasing the failure first lets a later `set_listing` undo an earlier `fail_listing` for the same
// path.
void FakeClient::set_listing(const std::string& path, std::vector<Entry> entries) {
  std::lock_guard lock(mu_);
  failing_.erase(path);
  listings_[path] = std::move(entries);
}

void FakeClient::fail_listing(const std::string& path, const std::string& error) {
  std::lock_guard lock(mu_);
  failing_[path] = error;
}

void FakeClient::set_quota(int64_t quota, int64_t used) {
  std::lock_guard lock(mu_);
  quota_ = {quota, used};
}

void FakeClient::fail_quota(const std::string& error) {
  std::lock_guard lock(mu_);
  quota_error_ = error;
}

void FakeClient::set_blob(const std::string& url, std::string bytes) {
  std::lock_guard lock(mu_);
  blobs_[url] = std::move(bytes);
}

void FakeClient::fail_uploads(const std::string& error) {
  std::lock_guard lock(mu_);
  upload_error_ = error;
}

int FakeClient::list_calls(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = list_calls_.find(path);
  return it == list_calls_.end() ? 0 : it->second;
}

std::vector<FakeClient::RangeCall> FakeClient::range_calls() const {
  std::lock_guard lock(mu_);
  return range_calls_;
}

std::vector<FakeClient::UploadCall> FakeClient::uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

qm::Result<std::vector<Entry>> FakeClient::list_dir(const std::string& path) const {
  std::lock_guard lock(mu_);
  // Counted before any check, so failing and unknown paths are counted too.
  ++list_calls_[path];
  if (auto it = failing_.find(path); it != failing_.end()) return qm::Err(it->second);
  auto it = listings_.find(path);
  // A path that was never set answers like a folder the service does not know.
  if (it == listings_.end()) return qm::Err("api error 404");
  return it->second;
}

qm::Result<StorageQuota> FakeClient::get_quota() const {
  std::lock_guard lock(mu_);
  // An empty error text means no failure, so `fail_quota("")` brings the quota answer back.
  if (!quota_error_.empty()) return qm::Err(quota_error_);
  return quota_;
}

qm::Status FakeClient::upload_from(const std::string& dir, const std::string& filename,
                                   const UploadSource& source) const {
  // Read as the real client sends it: in pieces, up to the announced size.
  std::string data;
  char piece[64 * 1024];
  while (data.size() < source.size) {
    // Each read asks for at most 64 KiB and never past the announced size: for a size of 100000
    // the reads ask 65536, then 34464.
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof piece, source.size - data.size()));
    QM_ASSIGN_OR_RETURN(size_t n, source.read(data.size(), std::span<char>(piece, want)));
    // A zero-byte read before the announced size ends the upload with an error instead of looping
    // forever.
    if (n == 0) return qm::Err("request body ended early");
    data.append(piece, n);
  }
  // Locked only after reading, so a slow source does not block the other calls; when an upload
  // error is set, the bytes were still read but nothing is recorded.
  std::lock_guard lock(mu_);
  if (!upload_error_.empty()) return qm::Err(upload_error_);
  uploads_.push_back({dir, filename, std::move(data)});
  return qm::Status::Ok();
}

qm::Result<std::string> FakeClient::Reader::read_range(const std::string& url, int64_t offset, int64_t length,
                                                      const RangeLimits&) const {
  std::lock_guard lock(owner_.mu_);
  // Recorded before the lookup, so reads of unknown URLs show up in `range_calls()` too.
  owner_.range_calls_.push_back({url, offset, length});
  auto it = owner_.blobs_.find(url);
  if (it == owner_.blobs_.end()) return qm::Err("download error 404");
  if (offset >= static_cast<int64_t>(it->second.size())) return std::string();
  // substr clamps the length at the end: a 10-byte blob read at offset 8 with length 5 gives 2
  // bytes; an offset at or past the end gives "" rather than an error.
  return it->second.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
}

Entry file_entry(const std::string& name, int64_t size, const std::string& asset_id, int64_t mtime) {
  Entry e;
  e.name = name;
  e.size = size;
  e.mtime = mtime;
  e.asset_id = asset_id;
  // Port 9 is the same loopback port as FakeClient's base URL.
  e.cdn_url = "http://127.0.0.1:9/blob/" + asset_id;
  return e;
}

Entry folder_entry(const std::string& name) {
  Entry e;
  e.name = name;
  e.is_dir = true;
  return e;
}

}  // namespace tessivault::testing
