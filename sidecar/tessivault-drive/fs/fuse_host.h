// The FUSE layer: a file system written as a class of path-based operations
// (FileSystemBase), and the host that mounts one with libfuse3's high-level
// API and serves its requests on our own request loop (fuse_request_loop.h).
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
// implementation guards its own state. Each runs under the qm::CancelSource
// of its request (common/cancel.h): long waits inside it ask qm::cancelled()
// and give up when the kernel interrupts the request or the mount ends; an
// operation given up that fails answers -EINTR.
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

// Holds SIGINT, SIGTERM and SIGHUP for the calling thread and every thread
// it starts from then on, so that they reach only the request loop, which
// ends the mount on them (a thread that does not hold them would be killed
// by them instead). Call it before the program starts its threads.
void hold_ending_signals();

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
  // libfuse options `opts` (e.g. "-ofsname=X"), serves its requests on the
  // calling thread's request loop (run_request_loop) and blocks until the
  // file system is unmounted or SIGINT, SIGTERM or SIGHUP arrives (then it
  // unmounts it), at most kEndGrace after that. True when it ended so, false
  // when it could not be mounted or served. Requests still served past
  // kEndGrace are left running, with the session they use: the caller is
  // expected to end the process soon. SIGPIPE is ignored while mounted.
  //
  // With TESSIVAULT_DRIVE_LIBFUSE_LOOP set in the environment, libfuse's own
  // multithreaded loop serves instead, with libfuse's signal handlers: the
  // reference the drive benchmark measures the request loop against.
  bool mount(const std::string& mountpoint, const std::vector<std::string>& opts);

  FileSystemBase* fs() const { return fs_; }
  bool readdir_plus() const { return readdir_plus_; }

 private:
  FileSystemBase* fs_;
  bool readdir_plus_ = false;
};

}  // namespace tessivault
