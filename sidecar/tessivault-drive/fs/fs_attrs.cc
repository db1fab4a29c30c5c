// OrvelFS: attributes, folder listings and free space.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>

#include "sidecar/tessivault-drive/fs/fs.h"

namespace tessivault {

namespace {

constexpr mode_t kDirMode = S_IFDIR | 0755;
constexpr mode_t kFileMode = S_IFREG | 0644;
constexpr int64_t kBlockSize = 4096;
constexpr int64_t kDefaultTotal = 107'374'182'400;  // 100 GiB when the service names no quota

struct timespec wall_now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return ts;
}

}  // namespace

int OrvelFS::getattr(const std::string& path, struct stat* st, uint64_t fh) {
  // A new file is known by its open handle until it is uploaded, and by its
  // path while it is open: the kernel sends no handle with the fstat of an
  // open file either.
  std::shared_ptr<WriteBuf> buf = fh != kNoHandle ? lookup_write(fh) : nullptr;
  if (!buf) buf = lookup_open_new_file(path);
  if (buf) {
    size_t len;
    {
      std::lock_guard lock(buf->mu);
      len = buf->data.size();
    }
    st->st_mode = kFileMode;
    st->st_size = static_cast<off_t>(len);
    st->st_nlink = 1;
    st->st_atim = st->st_mtim = st->st_ctim = wall_now();
    return 0;
  }
  auto found = find_entry(path);
  if (!found.ok()) return -found.code();
  const std::shared_ptr<const Entry>& entry = *found;
  if (entry->is_dir) {
    st->st_mode = kDirMode;
    st->st_size = 4096;
    st->st_nlink = 2;
  } else {
    st->st_mode = kFileMode;
    st->st_size = entry->size;
    st->st_nlink = 1;
  }
  struct timespec now = wall_now();
  if (entry->mtime > 0) {
    st->st_mtim.tv_sec = static_cast<time_t>(entry->mtime);
    st->st_mtim.tv_nsec = 0;
  } else {
    st->st_mtim = now;
  }
  st->st_atim = st->st_ctim = now;
  return 0;
}

int OrvelFS::readdir(const std::string& path, const FillDir& fill, int64_t, uint64_t) {
  auto listed = list_dir(path);
  if (!listed.ok()) return -listed.code();
  const EntryList& list = *listed;
  fill(".", nullptr, 0);
  fill("..", nullptr, 0);
  for (const Entry& e : list->entries()) {
    // An entry that cannot be a file name here is left out, so that it never
    // fails the listing of its neighbours.
    if (!is_listable_name(e.name)) continue;
    // Listings carry no times: every time stays zero.
    struct stat st {};
    if (e.is_dir) {
      st.st_mode = kDirMode;
      st.st_nlink = 2;
    } else {
      st.st_mode = kFileMode;
      st.st_size = e.size;
      st.st_nlink = 1;
    }
    if (!fill(e.name, &st, 0)) break;
  }
  return 0;
}

int OrvelFS::statfs(const std::string&, struct statvfs* st) {
  // The quota cannot be read: the file system reports it as zeros, which
  // gives the default total with nothing used.
  qm::Result<StorageQuota> q = client_->get_quota();
  const int64_t quota = q.ok() ? q->quota_bytes : 0;
  const int64_t used = q.ok() ? q->used_bytes : 0;
  int64_t total = quota > 0 ? quota : kDefaultTotal;
  // Unsigned on purpose: a negative "used" counts as more than the total.
  int64_t free = static_cast<uint64_t>(used) < static_cast<uint64_t>(total) ? total - used : total;
  st->f_bsize = kBlockSize;
  st->f_blocks = static_cast<fsblkcnt_t>(total / kBlockSize);
  st->f_bfree = st->f_bavail = static_cast<fsblkcnt_t>(free / kBlockSize);
  st->f_namemax = 255;
  return 0;
}

}  // namespace tessivault
