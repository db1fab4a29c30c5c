// OrvelFS: opening and reading files, and the prefetch into the asset cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"
#include "sidecar/tessivault-drive/background_task.h"
#include "sidecar/tessivault-drive/fs.h"

namespace tessivault {

std::pair<int, uint64_t> OrvelFS::Open(const std::string& path, int) {
  auto [entry, rc] = findEntry(path);
  if (rc != 0) return {rc, kNoHandle};
  if (!cacheDir_.empty() && !entry->asset_id.empty() && !entry->cdn_url.empty() &&
      isPlainFileName(entry->asset_id)) {
    RunInBackground([self = shared_from_this(), id = entry->asset_id, url = entry->cdn_url] {
      self->prefetch(id, url);
    });
  }
  return {0, kNoHandle};
}

void OrvelFS::prefetch(const std::string& asset_id, const std::string& cdn_url) {
  // An asset id that is not a plain file name never names a file here.
  if (cacheDir_.empty() || !isPlainFileName(asset_id)) return;
  std::string cache_path = cacheDir_ + "/" + asset_id;
  struct stat st {};
  if (::lstat(cache_path.c_str(), &st) == 0) return;  // already cached (or something is in the way)
  {
    std::lock_guard lock(fetchMu_);
    if (!fetching_.insert(asset_id).second) return;  // another prefetch of it runs
  }
  // Writes through cache_path + ".tmp" and renames; an answer other than
  // success is never stored, and a failed copy leaves no file behind.
  (void)DownloadToFile(cdn_url, cache_path);
  std::lock_guard lock(fetchMu_);
  fetching_.erase(asset_id);
}

std::optional<int> OrvelFS::readSpan(const std::string& file, std::span<char> buff, int64_t ofst) {
  if (ofst < 0) return std::nullopt;
  qm::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  // Only the requested span is read; the copy's own end is the end of file.
  size_t done = 0;
  while (done < buff.size()) {
    ssize_t n = ::pread(fd.get(), buff.data() + done, buff.size() - done, ofst + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // e.g. a folder in the way: try the next source
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

std::string OrvelFS::localPath(const std::string& path) const {
  std::string rel = normPath(path);
  if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  size_t slash = rel.find('/');
  if (slash == std::string::npos) return "";  // files at the root have no local copy
  std::string top = rel.substr(0, slash);
  std::string rest = rel.substr(slash + 1);
  // Stay inside the local folder: no "." or ".." element anywhere.
  for (size_t start = 0; start <= rel.size();) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string_view element(rel.data() + start, end - start);
    if (element == "." || element == "..") return "";
    start = end + 1;
  }
  return localFolder_ + "/" + top + "/" + rest;
}

int OrvelFS::Read(const std::string& path, std::span<char> buff, int64_t ofst, uint64_t) {
  auto [entry, rc] = findEntry(path);
  if (rc != 0) return rc;
  if (entry->cdn_url.empty()) return -ENOENT;  // folders, and files the service gives no URL

  if (!localFolder_.empty()) {
    if (std::string local = localPath(path); !local.empty()) {
      if (auto n = readSpan(local, buff, ofst)) return *n;
    }
  }
  if (!cacheDir_.empty() && isPlainFileName(entry->asset_id)) {
    if (auto n = readSpan(cacheDir_ + "/" + entry->asset_id, buff, ofst)) return *n;
  }

  int64_t size = entry->size;
  if (ofst >= size) return 0;
  int64_t length = static_cast<int64_t>(buff.size());
  if (ofst + length > size) length = size - ofst;
  if (length <= 0) return 0;
  auto bytes = client_->ReadRange(entry->cdn_url, ofst, length);
  if (!bytes.ok()) return -EIO;
  size_t n = std::min(bytes->size(), buff.size());
  std::memcpy(buff.data(), bytes->data(), n);
  return static_cast<int>(n);
}

}  // namespace tessivault
