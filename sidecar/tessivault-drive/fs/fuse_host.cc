#include "sidecar/tessivault-drive/fs/fuse_host.h"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/cancel.h"
#include "common/make_dirs.h"
#include "common/unique_fd.h"
#include "sidecar/tessivault-drive/fs/fuse_request_loop.h"

namespace tessivault {

// ---- the answers of an operation a file system does not define ---------

int FileSystemBase::getattr(const std::string&, struct stat*, uint64_t) { return -ENOSYS; }
int FileSystemBase::statfs(const std::string&, struct statvfs*) { return -ENOSYS; }
int FileSystemBase::readdir(const std::string&, const FillDir&, int64_t, uint64_t) { return -ENOSYS; }
int FileSystemBase::mknod(const std::string&, uint32_t, uint64_t) { return -ENOSYS; }
std::pair<int, uint64_t> FileSystemBase::create(const std::string&, int, uint32_t) { return {-ENOSYS, kNoHandle}; }
std::pair<int, uint64_t> FileSystemBase::open(const std::string&, int) { return {-ENOSYS, kNoHandle}; }
int FileSystemBase::truncate(const std::string&, int64_t, uint64_t) { return -ENOSYS; }
int FileSystemBase::read(const std::string&, std::span<char>, int64_t, uint64_t) { return -ENOSYS; }
int FileSystemBase::write(const std::string&, std::span<const char>, int64_t, uint64_t) { return -ENOSYS; }
int FileSystemBase::release(const std::string&, uint64_t) { return -ENOSYS; }

// ---- the libfuse callbacks -----------------------------------------------

namespace {

FileSystemHost* current_host() { return static_cast<FileSystemHost*>(fuse_get_context()->private_data); }
FileSystemBase* fs() { return current_host()->fs(); }

uint64_t handle_of(const struct fuse_file_info* fi) { return fi ? fi->fh : kNoHandle; }

// Runs one operation; a fault inside it becomes -EIO and the mount goes on.
// An operation that fails because its request was given up (its caller was
// interrupted, or the drive ends) answers -EINTR, as an interrupted call does.
template <class F>
int guard(F&& op) noexcept {
  int rc;
  try {
    rc = op();
  } catch (...) {
    rc = -EIO;
  }
  return rc < 0 && qm::cancelled() ? -EINTR : rc;
}

void* op_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  FileSystemHost* host = current_host();
  // Paths are always handed to the file system, also for open files.
  cfg->nullpath_ok = 0;
  // Direct reads as requests of their own caller, which the kernel
  // interrupts when that caller gets a signal (asynchronous ones it never
  // interrupts, and their caller waits them out whatever the signal).
  conn->want &= ~FUSE_CAP_ASYNC_DIO;
  // Every request in memory, so that one can wait for a thread: the file
  // system copies written bytes out of a pipe anyway.
  conn->want &= ~FUSE_CAP_SPLICE_READ;
  if (host->readdir_plus() && (conn->capable & FUSE_CAP_READDIRPLUS)) {
    conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  }
  guard([&] {
    host->fs()->init();
    return 0;
  });
  return host;
}

int op_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  return guard([&] {
    std::memset(st, 0, sizeof *st);
    return fs()->getattr(path, st, handle_of(fi));
  });
}

int op_statfs(const char* path, struct statvfs* st) {
  return guard([&] {
    std::memset(st, 0, sizeof *st);
    int rc = fs()->statfs(path, st);
    return rc == -ENOSYS ? 0 : rc;  // nothing known: an empty record, not a failure
  });
}

int op_mknod(const char* path, mode_t mode, dev_t dev) {
  return guard([&] { return fs()->mknod(path, mode, dev); });
}

int op_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  return guard([&] {
    auto [rc, fh] = fs()->create(path, fi->flags, mode);
    fi->fh = fh;
    return rc;
  });
}

int op_open(const char* path, struct fuse_file_info* fi) {
  return guard([&] {
    auto [rc, fh] = fs()->open(path, fi->flags);
    fi->fh = fh;
    return rc;
  });
}

int op_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  return guard([&] { return fs()->truncate(path, size, handle_of(fi)); });
}

int op_read(const char* path, char* buf, size_t size, off_t ofst, struct fuse_file_info* fi) {
  return guard([&] { return fs()->read(path, std::span<char>(buf, size), ofst, handle_of(fi)); });
}

int op_write(const char* path, const char* buf, size_t size, off_t ofst, struct fuse_file_info* fi) {
  return guard([&] { return fs()->write(path, std::span<const char>(buf, size), ofst, handle_of(fi)); });
}

int op_release(const char* path, struct fuse_file_info* fi) {
  return guard([&] { return fs()->release(path, handle_of(fi)); });
}

// One open folder. The file system lists a folder whole, in one call; the
// host keeps that listing and hands it to libfuse in pieces with offsets,
// because libfuse passes readdir-plus attributes on to the kernel only for
// entries that carry an offset.
struct DirHandle {
  std::mutex mu;  // guards the fields below
  bool listed = false;
  struct Item {
    std::string name;
    bool has_stat = false;
    struct stat st {};
  };
  std::vector<Item> items;
};

DirHandle* dir_of(const struct fuse_file_info* fi) { return reinterpret_cast<DirHandle*>(fi->fh); }

int op_opendir(const char*, struct fuse_file_info* fi) {
  return guard([&] {
    fi->fh = reinterpret_cast<uint64_t>(new DirHandle());
    return 0;
  });
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t ofst, struct fuse_file_info* fi,
               enum fuse_readdir_flags flags) {
  return guard([&] {
    DirHandle* dh = dir_of(fi);
    std::lock_guard lock(dh->mu);
    if (ofst == 0 || !dh->listed) {
      dh->items.clear();
      dh->listed = false;
      FillDir fill = [&](const std::string& name, const struct stat* st, int64_t) {
        DirHandle::Item& item = dh->items.emplace_back();
        item.name = name;
        item.has_stat = st != nullptr;
        if (st) item.st = *st;
        return true;  // the whole listing is kept: never full
      };
      int rc = fs()->readdir(path, fill, 0, kNoHandle);
      if (rc != 0) return rc;
      dh->listed = true;
    }
    bool plus = (flags & FUSE_READDIR_PLUS) != 0;
    for (size_t i = static_cast<size_t>(std::max<off_t>(ofst, 0)); i < dh->items.size(); ++i) {
      const auto& item = dh->items[i];
      auto fill_flags = plus && item.has_stat ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0);
      if (filler(buf, item.name.c_str(), item.has_stat ? &item.st : nullptr, static_cast<off_t>(i + 1),
                 fill_flags) != 0) {
        break;  // the layer's buffer is full: it asks again from the next offset
      }
    }
    return 0;
  });
}

int op_releasedir(const char*, struct fuse_file_info* fi) {
  delete dir_of(fi);
  return 0;
}

// The operations the drive implements, and the folder handles that carry
// its listings; libfuse answers every other one itself (see FileSystemBase).
struct fuse_operations make_operations() {
  struct fuse_operations ops {};
  ops.init = op_init;
  ops.getattr = op_getattr;
  ops.statfs = op_statfs;
  ops.mknod = op_mknod;
  ops.create = op_create;
  ops.open = op_open;
  ops.truncate = op_truncate;
  ops.read = op_read;
  ops.write = op_write;
  ops.release = op_release;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.releasedir = op_releasedir;
  return ops;
}

// libfuse's own multithreaded loop, with its signal handlers: the reference
// that bench/drive_bench.py measures ours against. False when the loop failed.
bool run_libfuse_loop(struct fuse_session* se) {
  if (fuse_set_signal_handlers(se) != 0) return false;
  // Its handlers run on this thread (its workers hold every signal).
  sigset_t ending = ending_signals();
  ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
  int rc = fuse_session_loop_mt(se, 0);
  fuse_remove_signal_handlers(se);
  return rc >= 0;
}

}  // namespace

void hold_ending_signals() {
  sigset_t ending = ending_signals();
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
}

bool FileSystemHost::mount(const std::string& mountpoint, const std::vector<std::string>& opts) {
  // The mount point must be a folder (made when missing): FUSE itself would
  // also mount over a file.
  if (mountpoint.empty() || !qm::make_dirs(mountpoint, 0755).ok()) return false;

  std::vector<std::string> argv_text{"tessivault-drive"};
  argv_text.insert(argv_text.end(), opts.begin(), opts.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());

  static const struct fuse_operations kOps = make_operations();
  struct fuse* f = fuse_new(&args, &kOps, sizeof kOps, this);
  fuse_opt_free_args(&args);
  if (!f) return false;
  if (fuse_mount(f, mountpoint.c_str()) != 0) {
    fuse_destroy(f);
    return false;
  }
  struct fuse_session* se = fuse_get_session(f);
  // A peer that closes its end early must not end the drive.
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  // The "remember" option's cleanup, which libfuse's own loops start too.
  bool ok = fuse_start_cleanup_thread(f) == 0;
  RequestLoopEnd end;
  if (ok && std::getenv("TESSIVAULT_DRIVE_LIBFUSE_LOOP") != nullptr) {
    ok = run_libfuse_loop(se);
  } else if (ok) {
    end = run_request_loop(se);
    ok = end.error == 0;
  }
  fuse_stop_cleanup_thread(f);
  if (end.threads_left) {
    // Requests given up but still on their way out: their late answers go
    // to /dev/null, never to a descriptor opened meanwhile under the
    // device's number, and the session they use is left as it is.
    qm::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null.valid()) ::dup2(null.get(), fuse_session_fd(se));
    fuse_unmount(f);
  } else {
    fuse_unmount(f);
    fuse_destroy(f);
  }
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  return ok;
}

}  // namespace tessivault
