// OrvelFS: new files, from `create` to the upload after `release`.
#include <cerrno>
#include <cstdio>

#include "sidecar/tessivault-drive/background_task.h"
#include "sidecar/tessivault-drive/fs/fs.h"

namespace tessivault {

std::shared_ptr<OrvelFS::WriteBuf> OrvelFS::lookup_write(uint64_t fh) {
  std::lock_guard lock(write_mu_);
  auto it = writes_.find(fh);
  return it == writes_.end() ? nullptr : it->second;
}

std::shared_ptr<OrvelFS::WriteBuf> OrvelFS::lookup_open_new_file(const std::string& path) {
  std::lock_guard lock(write_mu_);
  if (writes_.empty()) return nullptr;
  auto [dir, name] = split_path(norm_path(path));
  std::shared_ptr<WriteBuf> last;
  uint64_t last_fh = 0;
  for (const auto& [fh, buf] : writes_) {
    if (fh > last_fh && buf->name == name && buf->dir == dir) {
      last_fh = fh;
      last = buf;
    }
  }
  return last;
}

bool OrvelFS::made_here(const std::string& path) {
  std::string key = norm_path(path);
  std::lock_guard lock(write_mu_);
  return made_.count(key) != 0;
}

std::pair<int, uint64_t> OrvelFS::create(const std::string& path, int, uint32_t) {
  const std::string norm = norm_path(path);
  auto [dir, name] = split_path(norm);
  // Only the root and the top-level folders take new files.
  size_t first = dir.find_first_not_of('/');
  size_t last = dir.find_last_not_of('/');
  std::string trimmed = first == std::string::npos ? "" : dir.substr(first, last - first + 1);
  if (trimmed.find('/') != std::string::npos) return {-EPERM, kNoHandle};

  uint64_t fh = next_fh_.fetch_add(1) + 1;
  auto buf = std::make_shared<WriteBuf>();
  buf->name = name;
  buf->dir = dir;
  std::lock_guard lock(write_mu_);
  writes_[fh] = std::move(buf);
  made_.insert(norm);
  return {0, fh};
}

int OrvelFS::write(const std::string&, std::span<const char> buff, int64_t ofst, uint64_t fh) {
  auto buf = lookup_write(fh);
  if (!buf) return -EBADF;  // every existing file: its handle, if any, is for reading
  if (ofst < 0) return -EINVAL;
  std::lock_guard lock(buf->mu);
  // A gap before `ofst` reads as zero. Without memory for it: EIO, as any
  // operation that cannot allocate answers.
  if (!buf->data.write(static_cast<uint64_t>(ofst), buff)) return -EIO;
  return static_cast<int>(buff.size());
}

int OrvelFS::truncate(const std::string& path, int64_t size, uint64_t fh) {
  // By path alone (truncate(2) rather than ftruncate(2)), an open new file is
  // found as getattr finds it, so the size both report is the one uploaded.
  auto buf = fh == kNoHandle ? lookup_open_new_file(path) : lookup_write(fh);
  if (!buf) return 0;  // an existing file: nothing changes
  if (size < 0) return -EINVAL;
  std::lock_guard lock(buf->mu);
  if (!buf->data.resize(static_cast<uint64_t>(size))) return -EIO;
  return 0;
}

int OrvelFS::read_new_file(WriteBuf& buf, std::span<char> buff, int64_t ofst) {
  if (ofst < 0) return -EINVAL;
  std::lock_guard lock(buf.mu);
  auto n = buf.data.read(static_cast<uint64_t>(ofst), buff);
  return n.ok() ? static_cast<int>(*n) : -EIO;
}

int OrvelFS::mknod(const std::string&, uint32_t, uint64_t) { return 0; }

int OrvelFS::release(const std::string&, uint64_t fh) {
  if (std::shared_ptr<OpenFile> handle = lookup_read(fh)) {
    {
      std::lock_guard lock(reads_mu_);
      reads_.erase(fh);
    }
    std::lock_guard lock(handle->mu);
    if (handle->stream) handle->stream->stop();
    return 0;
  }
  std::shared_ptr<WriteBuf> buf;
  {
    std::lock_guard lock(write_mu_);
    auto it = writes_.find(fh);
    if (it == writes_.end()) return 0;
    buf = std::move(it->second);
    writes_.erase(it);
  }
  auto data = std::make_shared<FileBuffer>();
  {
    std::lock_guard lock(buf->mu);
    *data = std::move(buf->data);  // the buffer is out of the map: nobody reads it again
  }
  if (data->empty()) return 0;  // an empty new file vanishes when closed
  // Sent from this very buffer, which goes when the upload is done; while it
  // waits its turn it holds no descriptor, so a slow service never makes
  // new files fail for want of one.
  data->seal();
  run_upload([self = shared_from_this(), dir = buf->dir, name = buf->name, data = std::move(data)] {
    UploadSource source;
    source.size = data->size();
    source.read = [&data](uint64_t offset, std::span<char> out) { return data->read(offset, out); };
    self->upload_released(dir, name, source);
  });
  return 0;
}

void OrvelFS::upload_released(const std::string& dir, const std::string& name, const UploadSource& source) {
  qm::Status st = client_->upload_from(dir, name, source);
  if (!st.ok()) {
    std::fprintf(stderr, "tessivault-drive: upload error (%s): %s\n", name.c_str(), st.error().c_str());
    return;
  }
  invalidate_dir(dir);
  invalidate_dir("/All Assets");
  std::fprintf(stderr, "tessivault-drive: uploaded %s\n", name.c_str());
}

}  // namespace tessivault
