#include "sidecar/tessivault-drive/fs/file_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/os_error.h"

namespace tessivault {

bool FileBuffer::open() {
  if (fd_.valid()) return true;
  fd_.reset(::memfd_create("tessivault-new-file", MFD_CLOEXEC));
  return fd_.valid();
}

bool FileBuffer::write(uint64_t offset, std::span<const char> bytes) {
  if (bytes.empty()) return offset <= size_ || resize(offset);
  if (!open()) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // The content keeps its size (the memory file never runs past it).
      (void)::ftruncate(fd_.get(), static_cast<off_t>(size_));
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (offset + done > size_) size_ = offset + done;
  return true;
}

bool FileBuffer::resize(uint64_t size) {
  if (size == size_) return true;
  if (!open()) return false;
  // The memory file drops what is cut and reads as zero where it grows.
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return false;
  size_ = size;
  return true;
}

qm::Result<size_t> FileBuffer::read(uint64_t offset, std::span<char> out) const {
  if (offset >= size_) return size_t{0};
  size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
  size_t done = 0;
  while (done < want) {
    ssize_t n = ::pread(fd_.get(), out.data() + done, want - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return qm::Err(qm::last_os_error_text());
    }
    if (n == 0) break;  // the memory file is as long as the content: not reached
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace tessivault
