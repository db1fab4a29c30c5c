#include "sidecar/tessivault-drive/fs/fuse_host.h"

#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/make_dirs.h"

namespace tessivault {

// ---- the default answers -------------------------------------------------

int FileSystemBase::Statfs(const std::string&, struct statvfs*) { return -ENOSYS; }
int FileSystemBase::Getattr(const std::string&, struct stat*, uint64_t) { return -ENOSYS; }
int FileSystemBase::Access(const std::string&, uint32_t) { return -ENOSYS; }
std::pair<int, std::string> FileSystemBase::Readlink(const std::string&) { return {-ENOSYS, ""}; }
int FileSystemBase::Mknod(const std::string&, uint32_t, uint64_t) { return -ENOSYS; }
int FileSystemBase::Mkdir(const std::string&, uint32_t) { return -ENOSYS; }
int FileSystemBase::Unlink(const std::string&) { return -ENOSYS; }
int FileSystemBase::Rmdir(const std::string&) { return -ENOSYS; }
int FileSystemBase::Symlink(const std::string&, const std::string&) { return -ENOSYS; }
int FileSystemBase::Link(const std::string&, const std::string&) { return -ENOSYS; }
int FileSystemBase::Rename(const std::string&, const std::string&) { return -ENOSYS; }
int FileSystemBase::Chmod(const std::string&, uint32_t) { return -ENOSYS; }
int FileSystemBase::Chown(const std::string&, uint32_t, uint32_t) { return -ENOSYS; }
int FileSystemBase::Utimens(const std::string&, const struct timespec[2]) { return -ENOSYS; }
std::pair<int, uint64_t> FileSystemBase::Create(const std::string&, int, uint32_t) { return {-ENOSYS, kNoHandle}; }
std::pair<int, uint64_t> FileSystemBase::Open(const std::string&, int) { return {-ENOSYS, kNoHandle}; }
int FileSystemBase::Truncate(const std::string&, int64_t, uint64_t) { return -ENOSYS; }
int FileSystemBase::Read(const std::string&, std::span<char>, int64_t, uint64_t) { return -ENOSYS; }
int FileSystemBase::Write(const std::string&, std::span<const char>, int64_t, uint64_t) { return -ENOSYS; }
int FileSystemBase::Flush(const std::string&, uint64_t) { return -ENOSYS; }
int FileSystemBase::Release(const std::string&, uint64_t) { return -ENOSYS; }
int FileSystemBase::Fsync(const std::string&, bool, uint64_t) { return -ENOSYS; }
std::pair<int, uint64_t> FileSystemBase::Opendir(const std::string&) { return {-ENOSYS, kNoHandle}; }
int FileSystemBase::Readdir(const std::string&, const FillDir&, int64_t, uint64_t) { return -ENOSYS; }
int FileSystemBase::Releasedir(const std::string&, uint64_t) { return -ENOSYS; }
int FileSystemBase::Fsyncdir(const std::string&, bool, uint64_t) { return -ENOSYS; }
int FileSystemBase::Setxattr(const std::string&, const std::string&, std::span<const char>, int) { return -ENOSYS; }
std::pair<int, std::string> FileSystemBase::Getxattr(const std::string&, const std::string&) { return {-ENOSYS, ""}; }
int FileSystemBase::Removexattr(const std::string&, const std::string&) { return -ENOSYS; }
int FileSystemBase::Listxattr(const std::string&, const std::function<bool(const std::string&)>&) {
  return -ENOSYS;
}

// ---- the libfuse callbacks -----------------------------------------------

namespace {

FileSystemHost* Host() { return static_cast<FileSystemHost*>(fuse_get_context()->private_data); }
FileSystemBase* Fs() { return Host()->fs(); }

uint64_t HandleOf(const struct fuse_file_info* fi) { return fi ? fi->fh : kNoHandle; }

// Runs one operation; a fault inside it becomes -EIO and the mount goes on.
template <class F>
int Guard(F&& op) noexcept {
  try {
    return op();
  } catch (...) {
    return -EIO;
  }
}

// Operations whose -ENOSYS means "nothing to do": the caller sees success.
int NosysIsSuccess(int rc) { return rc == -ENOSYS ? 0 : rc; }

// Answers an extended-attribute query of the size-probe kind: with size 0
// the needed size, otherwise the bytes copied or -ERANGE.
int CopyOut(const std::string& data, char* buf, size_t size) {
  if (size == 0) return static_cast<int>(data.size());
  if (data.size() > size) return -ERANGE;
  std::memcpy(buf, data.data(), data.size());
  return static_cast<int>(data.size());
}

void* OpInit(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  FileSystemHost* host = Host();
  // Paths are always handed to the file system, also for open files.
  cfg->nullpath_ok = 0;
  if (host->readdir_plus() && (conn->capable & FUSE_CAP_READDIRPLUS)) {
    conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  }
  Guard([&] {
    host->fs()->Init();
    return 0;
  });
  return host;
}

void OpDestroy(void* data) {
  auto* host = static_cast<FileSystemHost*>(data);
  Guard([&] {
    host->fs()->Destroy();
    return 0;
  });
}

int OpGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  return Guard([&] {
    std::memset(st, 0, sizeof *st);
    return Fs()->Getattr(path, st, HandleOf(fi));
  });
}

int OpReadlink(const char* path, char* buf, size_t size) {
  return Guard([&] {
    auto [rc, target] = Fs()->Readlink(path);
    if (rc < 0) return rc;
    if (size == 0) return -EINVAL;
    size_t n = std::min(target.size(), size - 1);
    std::memcpy(buf, target.data(), n);
    buf[n] = '\0';
    return 0;
  });
}

int OpMknod(const char* path, mode_t mode, dev_t dev) {
  return Guard([&] { return Fs()->Mknod(path, mode, dev); });
}
int OpMkdir(const char* path, mode_t mode) {
  return Guard([&] { return Fs()->Mkdir(path, mode); });
}
int OpUnlink(const char* path) {
  return Guard([&] { return Fs()->Unlink(path); });
}
int OpRmdir(const char* path) {
  return Guard([&] { return Fs()->Rmdir(path); });
}
int OpSymlink(const char* target, const char* newpath) {
  return Guard([&] { return Fs()->Symlink(target, newpath); });
}
int OpRename(const char* oldpath, const char* newpath, unsigned int flags) {
  return Guard([&] {
    // Exchange and no-replace renames are not part of the interface.
    if (flags != 0) return -EINVAL;
    return Fs()->Rename(oldpath, newpath);
  });
}
int OpLink(const char* oldpath, const char* newpath) {
  return Guard([&] { return Fs()->Link(oldpath, newpath); });
}
int OpChmod(const char* path, mode_t mode, struct fuse_file_info*) {
  return Guard([&] { return Fs()->Chmod(path, mode); });
}
int OpChown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info*) {
  return Guard([&] { return Fs()->Chown(path, uid, gid); });
}
int OpTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  return Guard([&] { return Fs()->Truncate(path, size, HandleOf(fi)); });
}

int OpOpen(const char* path, struct fuse_file_info* fi) {
  return Guard([&] {
    auto [rc, fh] = Fs()->Open(path, fi->flags);
    fi->fh = fh;
    return rc;
  });
}

int OpRead(const char* path, char* buf, size_t size, off_t ofst, struct fuse_file_info* fi) {
  return Guard([&] { return Fs()->Read(path, std::span<char>(buf, size), ofst, HandleOf(fi)); });
}

int OpWrite(const char* path, const char* buf, size_t size, off_t ofst, struct fuse_file_info* fi) {
  return Guard([&] { return Fs()->Write(path, std::span<const char>(buf, size), ofst, HandleOf(fi)); });
}

int OpStatfs(const char* path, struct statvfs* st) {
  return Guard([&] {
    std::memset(st, 0, sizeof *st);
    return NosysIsSuccess(Fs()->Statfs(path, st));
  });
}

int OpFlush(const char* path, struct fuse_file_info* fi) {
  return Guard([&] { return Fs()->Flush(path, HandleOf(fi)); });
}
int OpRelease(const char* path, struct fuse_file_info* fi) {
  return Guard([&] { return Fs()->Release(path, HandleOf(fi)); });
}
int OpFsync(const char* path, int datasync, struct fuse_file_info* fi) {
  return Guard([&] { return NosysIsSuccess(Fs()->Fsync(path, datasync != 0, HandleOf(fi))); });
}

int OpSetxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  return Guard([&] { return Fs()->Setxattr(path, name, std::span<const char>(value, size), flags); });
}

int OpGetxattr(const char* path, const char* name, char* buf, size_t size) {
  return Guard([&] {
    auto [rc, data] = Fs()->Getxattr(path, name);
    if (rc < 0) return rc;
    return CopyOut(data, buf, size);
  });
}

int OpListxattr(const char* path, char* buf, size_t size) {
  return Guard([&] {
    std::string names;
    int rc = Fs()->Listxattr(path, [&](const std::string& name) {
      names.append(name);
      names.push_back('\0');
      return true;
    });
    if (rc < 0) return rc;
    return CopyOut(names, buf, size);
  });
}

int OpRemovexattr(const char* path, const char* name) {
  return Guard([&] { return Fs()->Removexattr(path, name); });
}

// One open folder. The file system lists a folder whole, in one call; the
// host keeps that listing and hands it to libfuse in pieces with offsets,
// because libfuse passes readdir-plus attributes on to the kernel only for
// entries that carry an offset.
struct DirHandle {
  uint64_t fs_fh = kNoHandle;  // what the file system's Opendir handed out
  std::mutex mu;               // guards the fields below
  bool listed = false;
  struct Item {
    std::string name;
    bool has_stat = false;
    struct stat st {};
  };
  std::vector<Item> items;
};

DirHandle* DirOf(const struct fuse_file_info* fi) { return reinterpret_cast<DirHandle*>(fi->fh); }

int OpOpendir(const char* path, struct fuse_file_info* fi) {
  return Guard([&] {
    auto [rc, fh] = Fs()->Opendir(path);
    rc = NosysIsSuccess(rc);
    if (rc != 0) return rc;
    auto dh = std::make_unique<DirHandle>();
    dh->fs_fh = fh;
    fi->fh = reinterpret_cast<uint64_t>(dh.release());
    return 0;
  });
}

int OpReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t ofst, struct fuse_file_info* fi,
              enum fuse_readdir_flags flags) {
  return Guard([&] {
    DirHandle* dh = DirOf(fi);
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
      int rc = Fs()->Readdir(path, fill, 0, dh->fs_fh);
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

int OpReleasedir(const char* path, struct fuse_file_info* fi) {
  std::unique_ptr<DirHandle> dh(DirOf(fi));
  return Guard([&] { return Fs()->Releasedir(path, dh->fs_fh); });
}
int OpFsyncdir(const char* path, int datasync, struct fuse_file_info* fi) {
  return Guard([&] { return NosysIsSuccess(Fs()->Fsyncdir(path, datasync != 0, DirOf(fi)->fs_fh)); });
}
int OpAccess(const char* path, int mask) {
  return Guard([&] { return Fs()->Access(path, static_cast<uint32_t>(mask)); });
}

int OpCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
  return Guard([&] {
    auto [rc, fh] = Fs()->Create(path, fi->flags, mode);
    fi->fh = fh;
    return rc;
  });
}

int OpUtimens(const char* path, const struct timespec tv[2], struct fuse_file_info*) {
  return Guard([&] { return Fs()->Utimens(path, tv); });
}

struct fuse_operations MakeOperations() {
  struct fuse_operations ops {};
  ops.getattr = OpGetattr;
  ops.readlink = OpReadlink;
  ops.mknod = OpMknod;
  ops.mkdir = OpMkdir;
  ops.unlink = OpUnlink;
  ops.rmdir = OpRmdir;
  ops.symlink = OpSymlink;
  ops.rename = OpRename;
  ops.link = OpLink;
  ops.chmod = OpChmod;
  ops.chown = OpChown;
  ops.truncate = OpTruncate;
  ops.open = OpOpen;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.statfs = OpStatfs;
  ops.flush = OpFlush;
  ops.release = OpRelease;
  ops.fsync = OpFsync;
  ops.setxattr = OpSetxattr;
  ops.getxattr = OpGetxattr;
  ops.listxattr = OpListxattr;
  ops.removexattr = OpRemovexattr;
  ops.opendir = OpOpendir;
  ops.readdir = OpReaddir;
  ops.releasedir = OpReleasedir;
  ops.fsyncdir = OpFsyncdir;
  ops.init = OpInit;
  ops.destroy = OpDestroy;
  ops.access = OpAccess;
  ops.create = OpCreate;
  ops.utimens = OpUtimens;
  return ops;
}

}  // namespace

bool FileSystemHost::Mount(const std::string& mountpoint, const std::vector<std::string>& opts) {
  // The mount point must be a folder (made when missing): FUSE itself would
  // also mount over a file.
  if (mountpoint.empty() || !qm::make_dirs(mountpoint, 0755).ok()) return false;

  std::vector<std::string> argv_text{"tessivault-drive"};
  argv_text.insert(argv_text.end(), opts.begin(), opts.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());

  static const struct fuse_operations kOps = MakeOperations();
  struct fuse* f = fuse_new(&args, &kOps, sizeof kOps, this);
  fuse_opt_free_args(&args);
  if (!f) return false;
  if (fuse_mount(f, mountpoint.c_str()) != 0) {
    fuse_destroy(f);
    return false;
  }
  struct fuse_session* se = fuse_get_session(f);
  bool handlers = fuse_set_signal_handlers(se) == 0;
  int rc = fuse_loop_mt(f, 0);
  if (handlers) fuse_remove_signal_handlers(se);
  fuse_unmount(f);
  fuse_destroy(f);
  // 0 after an unmount; a signal number after SIGINT/SIGTERM/SIGHUP ended it.
  return rc >= 0;
}

}  // namespace tessivault
