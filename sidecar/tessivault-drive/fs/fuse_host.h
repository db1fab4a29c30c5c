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

// A file system as the FUSE layer sees it. Every operation takes the path
// (always absolute, "/" for the root) and answers 0, a byte count, or a
// negated error number. The defaults below are the answers of an operation a
// file system does not define: -ENOSYS (with the "no handle" handle and no
// data where an operation hands something out). Operations are called from
// several threads at once; an implementation guards its own state.
class FileSystemBase {
 public:
  virtual ~FileSystemBase() = default;

  // Called once the mount is up, and once at its end.
  virtual void init() {}
  virtual void destroy() {}

  virtual int statfs(const std::string& path, struct statvfs* st);
  virtual int getattr(const std::string& path, struct stat* st, uint64_t fh);
  virtual int access(const std::string& path, uint32_t mask);
  virtual std::pair<int, std::string> readlink(const std::string& path);
  virtual int mknod(const std::string& path, uint32_t mode, uint64_t dev);
  virtual int mkdir(const std::string& path, uint32_t mode);
  virtual int unlink(const std::string& path);
  virtual int rmdir(const std::string& path);
  virtual int symlink(const std::string& target, const std::string& newpath);
  virtual int link(const std::string& oldpath, const std::string& newpath);
  virtual int rename(const std::string& oldpath, const std::string& newpath);
  virtual int chmod(const std::string& path, uint32_t mode);
  virtual int chown(const std::string& path, uint32_t uid, uint32_t gid);
  // `tmsp` holds the access and modification times.
  virtual int utimens(const std::string& path, const struct timespec tmsp[2]);
  virtual std::pair<int, uint64_t> create(const std::string& path, int flags, uint32_t mode);
  virtual std::pair<int, uint64_t> open(const std::string& path, int flags);
  virtual int truncate(const std::string& path, int64_t size, uint64_t fh);
  virtual int read(const std::string& path, std::span<char> buff, int64_t ofst, uint64_t fh);
  virtual int write(const std::string& path, std::span<const char> buff, int64_t ofst, uint64_t fh);
  virtual int flush(const std::string& path, uint64_t fh);
  virtual int release(const std::string& path, uint64_t fh);
  virtual int fsync(const std::string& path, bool datasync, uint64_t fh);
  virtual std::pair<int, uint64_t> opendir(const std::string& path);
  virtual int readdir(const std::string& path, const FillDir& fill, int64_t ofst, uint64_t fh);
  virtual int releasedir(const std::string& path, uint64_t fh);
  virtual int fsyncdir(const std::string& path, bool datasync, uint64_t fh);
  virtual int setxattr(const std::string& path, const std::string& name, std::span<const char> value, int flags);
  // The attribute's value, or a negated error number and no data.
  virtual std::pair<int, std::string> getxattr(const std::string& path, const std::string& name);
  virtual int removexattr(const std::string& path, const std::string& name);
  // Calls `fill` with each attribute name.
  virtual int listxattr(const std::string& path, const std::function<bool(const std::string&)>& fill);
};

// Mounts a FileSystemBase. The host turns -ENOSYS from `opendir`, `fsync`,
// `fsyncdir` and `statfs` into success and any exception escaping an operation
// into -EIO (the process goes on).
class FileSystemHost {
 public:
  // `fs` must outlive every `mount`.
  explicit FileSystemHost(FileSystemBase* fs) : fs_(fs) {}

  // Asks the kernel for readdir-plus on every listing, so the attributes
  // that `readdir` gives are taken as the entries' attributes.
  void set_cap_readdir_plus(bool on) { readdir_plus_ = on; }

  // Mounts at `mountpoint` (created with its parents when missing) with the
  // libfuse options `opts` (e.g. "-ofsname=X"), runs the multithreaded loop
  // in the foreground and blocks until the file system is unmounted. True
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
