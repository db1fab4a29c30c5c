// OrvelFS: opening and reading files, and the prefetch into the asset cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "sidecar/tessivault-drive/background_task.h"
#include "sidecar/tessivault-drive/descriptor_limit.h"
#include "sidecar/tessivault-drive/fs/fs.h"

namespace tessivault {
namespace {

// Handles of existing files have the top bit set, so they never meet the
// handles of new files (counted from 1) nor the "no handle" value.
constexpr uint64_t kOpenFileBit = uint64_t{1} << 63;

// Opens the regular file `file` for reading; an invalid descriptor when it is
// missing or not a regular file. Opening without blocking and checking what
// was opened keeps a FIFO (or a device) there from holding a read for ever.
qm::UniqueFd open_copy(const std::string& file) {
  qm::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return qm::UniqueFd();
  return fd;
}

// Copies of the asset cache kept open for their handles, and how many may be.
std::atomic<int64_t> held_copies{0};
int64_t held_copy_limit() { return std::max<int64_t>(16, descriptor_limit() / 4); }

}  // namespace

std::shared_ptr<OrvelFS::OpenFile> OrvelFS::lookup_read(uint64_t fh) {
  if ((fh & kOpenFileBit) == 0 || fh == kNoHandle) return nullptr;
  std::lock_guard lock(reads_mu_);
  auto it = reads_.find(fh);
  return it == reads_.end() ? nullptr : it->second;
}

std::pair<int, uint64_t> OrvelFS::open(const std::string& path, int flags) {
  // Saving a file made here once more: the kernel still knows the name, so it
  // opens it instead of creating it. It is a new file again, written from
  // scratch and uploaded when closed, whether or not the service lists the
  // first one yet.
  if ((flags & O_ACCMODE) != O_RDONLY && (flags & O_TRUNC) != 0 && made_here(path)) {
    return create(path, flags, 0);
  }
  auto found = find_entry(path);
  if (!found.ok()) return {-found.code(), kNoHandle};
  const std::shared_ptr<const Entry>& entry = *found;
  if (!cache_dir_.empty() && !entry->asset_id.empty() && !entry->cdn_url.empty() &&
      is_plain_file_name(entry->asset_id)) {
    run_download([self = shared_from_this(), id = entry->asset_id, url = entry->cdn_url, size = entry->size] {
      self->prefetch(id, url, size);
    });
  }
  const uint64_t fh = kOpenFileBit | (next_read_fh_.fetch_add(1) + 1);
  std::lock_guard lock(reads_mu_);
  reads_[fh] = std::make_shared<OpenFile>();
  return {0, fh};
}

void OrvelFS::prefetch(const std::string& asset_id, const std::string& cdn_url, int64_t size) {
  // An asset id that is not a plain file name never names a file here.
  if (cache_dir_.empty() || !is_plain_file_name(asset_id)) return;
  std::string cache_path = cache_dir_ + "/" + asset_id;
  struct stat st {};
  if (::lstat(cache_path.c_str(), &st) == 0) return;  // already cached (or something is in the way)
  {
    std::lock_guard lock(fetch_mu_);
    if (!fetching_.insert(asset_id).second) return;  // another prefetch of it runs
  }
  // Writes through a hidden temporary file that is moved into place when
  // complete (never over anything there); an answer other than success, or
  // one that does not hold the whole asset, is never stored, and a failed or
  // stalled copy leaves no file behind.
  (void)client_->assets().copy_to_file(cdn_url, cache_path, size);
  std::lock_guard lock(fetch_mu_);
  fetching_.erase(asset_id);
}

std::optional<int> OrvelFS::read_span(const std::string& file, std::span<char> buff, int64_t ofst) {
  if (ofst < 0) return std::nullopt;
  // Only a regular file is a copy.
  qm::UniqueFd fd = open_copy(file);
  if (!fd.valid()) return std::nullopt;
  return read_fd(fd.get(), buff, ofst);
}

std::optional<int> OrvelFS::read_fd(int fd, std::span<char> buff, int64_t ofst) {
  if (ofst < 0) return std::nullopt;
  // Only the requested span is read; the copy's own end is the end of file.
  auto n = qm::pread_full(fd, buff, ofst);
  if (!n.ok()) return std::nullopt;  // try the next source
  return static_cast<int>(*n);
}

std::string OrvelFS::local_path(const std::string& path) const {
  std::string rel = norm_path(path);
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
  return local_folder_ + "/" + top + "/" + rest;
}

int OrvelFS::read(const std::string& path, std::span<char> buff, int64_t ofst, uint64_t fh) {
  if (std::shared_ptr<WriteBuf> buf = lookup_write(fh)) return read_new_file(*buf, buff, ofst);
  auto found = find_entry(path);
  if (!found.ok()) return -found.code();
  const std::shared_ptr<const Entry>& entry = *found;
  if (entry->cdn_url.empty()) return -ENOENT;  // folders, and files the service gives no URL

  std::shared_ptr<OpenFile> handle = lookup_read(fh);
  if (!local_folder_.empty()) {
    if (std::string local = local_path(path); !local.empty()) {
      if (auto n = read_span(local, buff, ofst)) return *n;
    }
  }
  if (!cache_dir_.empty() && is_plain_file_name(entry->asset_id)) {
    if (handle) {
      if (auto n = read_copy(*handle, entry->asset_id, buff, ofst)) return *n;
    } else if (auto n = read_span(cache_dir_ + "/" + entry->asset_id, buff, ofst)) {
      return *n;
    }
  }

  if (handle) return read_streamed(*handle, *entry, buff, ofst);
  return read_by_range(*entry, buff, ofst);
}

std::optional<int> OrvelFS::read_copy(OpenFile& handle, const std::string& asset_id, std::span<char> buff,
                                      int64_t ofst) {
  std::shared_ptr<qm::UniqueFd> copy;
  {
    std::lock_guard lock(handle.mu);
    if (handle.copy && handle.copy_id == asset_id) copy = handle.copy;
  }
  if (!copy) {
    const std::string file = cache_dir_ + "/" + asset_id;
    // Kept open for the handle only while few enough are: the descriptors go
    // to transfers and new files first, and beyond that share each read
    // opens the copy anew.
    if (held_copies.fetch_add(1) >= held_copy_limit()) {
      held_copies.fetch_sub(1);
      return read_span(file, buff, ofst);
    }
    qm::UniqueFd fd = open_copy(file);
    if (!fd.valid()) {
      // Not there yet (or its prefetch still runs): tried again at the next read.
      held_copies.fetch_sub(1);
      return std::nullopt;
    }
    copy = std::shared_ptr<qm::UniqueFd>(new qm::UniqueFd(std::move(fd)), [](qm::UniqueFd* held) {
      delete held;
      held_copies.fetch_sub(1);
    });
    std::lock_guard lock(handle.mu);
    handle.copy = copy;
    handle.copy_id = asset_id;
    if (handle.stream) {
      handle.stream->stop();  // the copy serves every later read
      handle.stream.reset();
    }
  }
  return read_fd(copy->get(), buff, ofst);
}

int OrvelFS::read_streamed(OpenFile& handle, const Entry& entry, std::span<char> buff, int64_t ofst) {
  // The read ends as a single ranged read would: bytes or EIO within its
  // limit, counted from here, however the stream fares.
  const auto deadline = std::chrono::steady_clock::now() + kRangeReadLimit;
  const int64_t size = entry.size;
  if (ofst >= size) return 0;
  const int64_t length = std::min<int64_t>(static_cast<int64_t>(buff.size()), size - ofst);
  if (length <= 0) return 0;
  std::shared_ptr<RangeStream> stream;
  {
    std::lock_guard lock(handle.mu);
    if (handle.stream && (handle.stream->url() != entry.cdn_url || !handle.stream->covers(ofst, length))) {
      // A seek, or the entry changed: nothing more for this handle there.
      if (handle.stream->given_up()) handle.no_streams = true;
      handle.stream->stop();
      handle.stream.reset();
    }
    // Front to back with more to come: one GET for the rest of the file.
    if (!handle.stream && !handle.no_streams && ofst == handle.next && ofst + length < size) {
      handle.stream = client_->assets().stream_from(entry.cdn_url, ofst, size, size);
    }
    handle.next = ofst + length;
    stream = handle.stream;
  }
  if (stream) {
    const auto wait_until = std::min(deadline, std::chrono::steady_clock::now() + RangeStream::kReadWait);
    if (auto n = stream->read(ofst, buff.first(static_cast<size_t>(length)), wait_until)) {
      return static_cast<int>(*n);
    }
    if (stream->given_up()) {
      // Refused, or too slow to serve a read: this handle reads by range
      // from now on, at the speed of single ranged reads.
      std::lock_guard lock(handle.mu);
      handle.no_streams = true;
      if (handle.stream == stream) {
        handle.stream->stop();
        handle.stream.reset();
      }
    }
  }
  return read_by_range(entry, buff, ofst, deadline);
}

int OrvelFS::read_by_range(const Entry& entry, std::span<char> buff, int64_t ofst,
                           std::chrono::steady_clock::time_point deadline) {
  int64_t size = entry.size;
  if (ofst >= size) return 0;
  int64_t length = static_cast<int64_t>(buff.size());
  if (ofst + length > size) length = size - ofst;
  if (length <= 0) return 0;
  // An answer of an object of another size than listed is an error too.
  auto bytes = client_->assets().read_range(entry.cdn_url, ofst, length,
                                           RangeLimits{.object_size = size, .deadline = deadline});
  if (!bytes.ok()) return -EIO;
  // Only bytes past the listed size may be missing: the kernel takes a short
  // read for the end of the file, and would cut the file there.
  if (static_cast<int64_t>(bytes->size()) != length) return -EIO;
  std::memcpy(buff.data(), bytes->data(), bytes->size());
  return static_cast<int>(bytes->size());
}

}  // namespace tessivault
