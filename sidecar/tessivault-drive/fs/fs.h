// OrvelFS: the drive's file system over the asset service. Folders are
// listed on demand (and kept for 30 seconds), files are read from the local
// folder, the asset cache or by byte range of their download URL, and new
// files live in memory until they are closed, then are uploaded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "sidecar/tessivault-drive/file_names.h"
#include "sidecar/tessivault-drive/fs/file_buffer.h"
#include "sidecar/tessivault-drive/fs/fuse_host.h"
#include "sidecar/tessivault-drive/service/api.h"

namespace tessivault {

// A folder listing as the service gave it, in its order, with an index of
// the first entry of each name (so a lookup in a big folder does not scan
// it). Built once, then shared and never modified.
class Listing {
 public:
  explicit Listing(std::vector<Entry> entries);
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  const std::vector<Entry>& entries() const { return entries_; }
  // The first entry whose name equals `name` byte for byte, or null.
  const Entry* find(std::string_view name) const;

 private:
  const std::vector<Entry> entries_;
  std::unordered_map<std::string_view, size_t> first_;  // views into entries_
};
using EntryList = std::shared_ptr<const Listing>;

// Turns backslashes into slashes and strips trailing slashes; "/" stays "/"
// (so "" stays "", "/a/" becomes "/a" and "//" becomes "").
std::string norm_path(const std::string& path);

// Splits a normalised path into its folder (everything before the last
// slash; "/" for a top-level item) and its last element.
std::pair<std::string, std::string> split_path(const std::string& path);

// The file system. Always held by a shared_ptr (background tasks keep it
// alive); create it with new_orvel_fs.
//
// Locks (never held across a network call, a file operation or a wait for
// a stream's bytes): cache_mu_ guards cache_; fetch_mu_ guards fetching_;
// write_mu_ guards writes_ and made_ and is released before a buffer's mu is
// taken; reads_mu_ guards reads_ and is released before an open file's mu is
// taken. The one nesting: an open file's mu, then its stream's own lock (a
// leaf); every other lock is taken alone.
class OrvelFS : public FileSystemBase, public std::enable_shared_from_this<OrvelFS> {
 public:
  // The age below which a cached listing is reused.
  static constexpr std::chrono::seconds kCacheTTL{30};

  // The time source of the listing cache (steady; tests inject their own).
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Passkey {
   private:
    Passkey() = default;
    friend std::shared_ptr<OrvelFS> new_orvel_fs(std::shared_ptr<APIClient>, const std::string&, Clock);
  };
  OrvelFS(Passkey, std::shared_ptr<APIClient> client, std::string cache_dir, Clock clock);

  // The standalone mode's local folder; set before mounting, never after.
  void set_local_folder(std::string folder) { local_folder_ = std::move(folder); }
  const std::string& cache_dir() const { return cache_dir_; }

  // The listing of one folder through the cache; a failed fetch is an error
  // of kind EIO with the client's text.
  qm::Result<EntryList> list_dir(const std::string& path);
  // Drops the cached listing of the normalised `path`, if any.
  void invalidate_dir(const std::string& path);
  // The entry `path` names, or an error of kind ENOENT (no such entry) or EIO
  // (its folder could not be listed). The root is a folder named "/" and
  // needs no request.
  qm::Result<std::shared_ptr<const Entry>> find_entry(const std::string& path);

  // Listings and attributes.
  int getattr(const std::string& path, struct stat* st, uint64_t fh) override;
  int readdir(const std::string& path, const FillDir& fill, int64_t ofst, uint64_t fh) override;
  int statfs(const std::string& path, struct statvfs* st) override;

  // Reads. `open` hands out a handle of its own for an existing file (one no
  // new file ever has, so writing through it answers -EBADF, as by path) and
  // starts the prefetch of the asset into the asset cache in the background
  // (except for a file made here that is saved again: see `create`). `read`
  // answers the same bytes with or without that handle; with it, the cached
  // copy stays open between reads, and a file read front to back by range
  // is served from one ranged GET kept streaming ahead of the reads (dropped
  // on a seek), each span believed only as a single ranged read would be.
  std::pair<int, uint64_t> open(const std::string& path, int flags) override;
  int read(const std::string& path, std::span<char> buff, int64_t ofst, uint64_t fh) override;

  // New files: made by `create` (root or a top-level folder only), kept in
  // memory under their handle, uploaded in the background by `release`. `open`
  // for writing with O_TRUNC of a path `create` made during this run makes a
  // new file of it again, as `create` does; `getattr` and `truncate` find an
  // open new file by its handle or its path, and `read` through its handle
  // (a program reads back, or maps, what it writes) until it is released.
  std::pair<int, uint64_t> create(const std::string& path, int flags, uint32_t mode) override;
  int write(const std::string& path, std::span<const char> buff, int64_t ofst, uint64_t fh) override;
  int truncate(const std::string& path, int64_t size, uint64_t fh) override;
  int mknod(const std::string& path, uint32_t mode, uint64_t dev) override;
  int release(const std::string& path, uint64_t fh) override;

  // Background tasks (public for tests): the whole-asset download into the
  // asset cache (at most one per asset id at a time; `size` is the listed
  // size, a download of another length is not kept), and the upload of a
  // released file.
  void prefetch(const std::string& asset_id, const std::string& cdn_url, int64_t size);
  void upload_released(const std::string& dir, const std::string& name, const UploadSource& source);
  void upload_released(const std::string& dir, const std::string& name, std::string_view data) {
    upload_released(dir, name, UploadSource::of(data));
  }

 private:
  struct CachedDir {
    EntryList entries;
    std::chrono::steady_clock::time_point at;
  };
  struct WriteBuf {
    std::string name;
    std::string dir;
    std::mutex mu;    // guards data
    FileBuffer data;  // in memory, written and read by system calls
  };
  // One open handle of an existing file.
  struct OpenFile {
    std::mutex mu;  // guards the fields below
    std::shared_ptr<qm::UniqueFd> copy;   // the asset cache's copy, once there
    std::string copy_id;                  // the asset id `copy` was opened for
    int64_t next = -1;                    // where the last read ended
    std::shared_ptr<RangeStream> stream;  // the ranged GET kept streaming, if any
    bool no_streams = false;              // one was refused or too slow: read by range only
  };

  std::shared_ptr<WriteBuf> lookup_write(uint64_t fh);
  std::shared_ptr<OpenFile> lookup_read(uint64_t fh);
  // The buffer of the new file open under `path`; of several, the one opened
  // last (the highest handle). Null when none is open.
  std::shared_ptr<WriteBuf> lookup_open_new_file(const std::string& path);
  // `read` of the open new file `buf`: its bytes at `ofst`, short at its end.
  static int read_new_file(WriteBuf& buf, std::span<char> buff, int64_t ofst);
  // True when `create` made `path` during this run.
  bool made_here(const std::string& path);
  // Serves a read from the file at `file`: the bytes placed in `buff`, or
  // nothing when it is no regular file or cannot be read (the caller tries
  // the next source).
  static std::optional<int> read_span(const std::string& file, std::span<char> buff, int64_t ofst);
  // The same from an open descriptor.
  static std::optional<int> read_fd(int fd, std::span<char> buff, int64_t ofst);
  // The asset cache's copy through the handle's descriptor, opened at the
  // first read that finds the copy (the handle's stream is then dropped).
  std::optional<int> read_copy(OpenFile& handle, const std::string& asset_id, std::span<char> buff, int64_t ofst);
  // read_by_range through a handle: a read that starts where the last one
  // ended, with more of the file after it, starts (or goes on with) the
  // handle's stream; a read the stream will not reach by itself (a seek)
  // drops it. A span the stream cannot give within RangeStream::kReadWait
  // is read by range, in the time left of the read's kRangeReadLimit; once a
  // stream was refused or too slow, the handle reads by range only.
  int read_streamed(OpenFile& handle, const Entry& entry, std::span<char> buff, int64_t ofst);
  // The download URL's source of `read`, the one place that decides which
  // ranged answers are believed: the bytes of `entry` at `ofst`, cut at its
  // listed size (0 at or past it), asked of the client's AssetReader::read_range (which checks that a
  // partial answer starts at `ofst`). Answers -EIO unless every asked byte
  // came, so a short answer never reads as the end of the file.
  // An answer that tells another size of the whole object than listed is a
  // changed object: -EIO, never bytes of two objects in one file. Done by
  // `deadline` (epoch: kRangeReadLimit from now) or -EIO.
  int read_by_range(const Entry& entry, std::span<char> buff, int64_t ofst,
                    std::chrono::steady_clock::time_point deadline = {});
  // The local folder's copy of `path`, or "" when it has none.
  std::string local_path(const std::string& path) const;

  const std::shared_ptr<APIClient> client_;
  const std::string cache_dir_;
  std::string local_folder_;
  const Clock clock_;

  std::shared_mutex cache_mu_;
  std::map<std::string, CachedDir> cache_;

  std::mutex fetch_mu_;
  std::unordered_set<std::string> fetching_;

  std::mutex write_mu_;
  std::unordered_map<uint64_t, std::shared_ptr<WriteBuf>> writes_;
  std::unordered_set<std::string> made_;  // normalised paths `create` made

  std::atomic<uint64_t> next_fh_{0};  // the last handle issued

  std::mutex reads_mu_;
  std::unordered_map<uint64_t, std::shared_ptr<OpenFile>> reads_;
  std::atomic<uint64_t> next_read_fh_{0};  // the last handle of an existing file issued
};

// Creates the file system over `client`. A non-empty `cache_dir` is created
// with its missing parents (0700; a failure is ignored; an existing folder
// keeps its permission); empty means no asset cache.
// `clock` defaults to the steady clock.
std::shared_ptr<OrvelFS> new_orvel_fs(std::shared_ptr<APIClient> client, const std::string& cache_dir,
                                    OrvelFS::Clock clock = {});

}  // namespace tessivault
