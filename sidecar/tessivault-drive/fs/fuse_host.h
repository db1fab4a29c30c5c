// The FUSE layer: a file system written as a class of path-based operations
// (FileSystemBase), and the host that mounts one with libfuse3's high-level
// API and calls its operations from the library's worker threads.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tessivault {

// The file handle passed on calls by path alone, and handed out by an open
// that keeps no state of its own.
inline constexpr uint64_t kNoHandle = ~uint64_t{0};

// Adds one directory entry during `readdir`: the name, its attributes (or
// none) and the next offset (0: the whole folder in one go). False when the
// layer's buffer is full.
using FillDir = std::function<bool(const std::string& name, const struct stat* st, int64_t ofst)>;

// A file system as the FUSE layer sees it: just the operations the drive
// implements. Every operation takes the path (always absolute, "/" for the
// root) and answers 0, a byte count, or a negated error number; one a file
// system does not define answers -ENOSYS (with the "no handle" handle where
// it hands one out). Every other operation is not registered with libfuse
// at all, so libfuse gives its own answer: -ENOSYS for the changes
// (mkdir, unlink, rmdir, rename, link, symlink, chmod, chown, utimens, the
// extended attributes, readlink), which the kernel passes on; and "nothing to
// do" for access, flush, fsync and fsyncdir, whose -ENOSYS the kernel turns
// into success. Operations are called from several threads at once; an
// implementation guards its own state.
class FileSystemBase {
 public:
  virtual ~FileSystemBase() = default;

  // Called once the mount is up.
  virtual void init() {}

  virtual int getattr(const std::string& path, struct stat* st, uint64_t fh);
  virtual int statfs(const std::string& path, struct statvfs* st);
  virtual int readdir(const std::string& path, const FillDir& fill, int64_t ofst, uint64_t fh);
  virtual int mknod(const std::string& path, uint32_t mode, uint64_t dev);
  virtual std::pair<int, uint64_t> create(const std::string& path, int flags, uint32_t mode);
  virtual std::pair<int, uint64_t> open(const std::string& path, int flags);
  virtual int truncate(const std::string& path, int64_t size, uint64_t fh);
  virtual int read(const std::string& path, std::span<char> buff, int64_t ofst, uint64_t fh);
  virtual int write(const std::string& path, std::span<const char> buff, int64_t ofst, uint64_t fh);
  virtual int release(const std::string& path, uint64_t fh);
};

// Mounts a FileSystemBase. The host opens every folder (its own handle keeps
// a listing between the pieces libfuse asks for), turns -ENOSYS from
// `statfs` into success, and any exception escaping an operation into -EIO
// (the process goes on).
class FileSystemHost {
 public:
  // `fs` must outlive every `mount`.
  explicit FileSystemHost(FileSystemBase* fs) : fs_(fs) {}

  // Asks the kernel for readdir-plus on every listing, so the attributes
  // that `readdir` gives are taken as the entries' attributes.
  void set_cap_readdir_plus(bool on) { readdir_plus_ = on; }

  // Mounts at `mountpoint` (created with its parents when missing) with the
  // libfuse options `opts` (e.g. "-ofsname=X"), serves its requests on a
  // pool of threads (see run_request_loop) in the foreground and blocks
  // until the file system is unmounted. True
  // when it ended normally (unmounted, or a SIGINT/SIGTERM/SIGHUP that
  // unmounted it), false when it could not be mounted.
  bool mount(const std::string& mountpoint, const std::vector<std::string>& opts);

  FileSystemBase* fs() const { return fs_; }
  bool readdir_plus() const { return readdir_plus_; }

 private:
  FileSystemBase* fs_;
  bool readdir_plus_ = false;
};

}  // namespace tessivault
