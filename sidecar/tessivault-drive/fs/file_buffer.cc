#include "sidecar/tessivault-drive/fs/file_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/fd_io.h"

namespace tessivault {

FileBuffer::~FileBuffer() {
  if (sealed_ != nullptr) ::munmap(sealed_, size_);
}

FileBuffer& FileBuffer::operator=(FileBuffer&& o) noexcept {
  if (this != &o) {
    if (sealed_ != nullptr) ::munmap(sealed_, size_);
    fd_ = std::move(o.fd_);
    size_ = std::exchange(o.size_, 0);
    sealed_ = std::exchange(o.sealed_, nullptr);
  }
  return *this;
}

bool FileBuffer::open() {
  if (sealed_ != nullptr) return false;
  if (fd_.valid()) return true;
  fd_.reset(::memfd_create("tessivault-new-file", MFD_CLOEXEC));
  return fd_.valid();
}

bool FileBuffer::write(uint64_t offset, std::span<const char> bytes) {
  if (bytes.empty()) return offset <= size_ || resize(offset);
  if (!open()) return false;
  if (!qm::pwrite_all(fd_.get(), std::string_view(bytes.data(), bytes.size()), static_cast<int64_t>(offset)).ok()) {
    // The content keeps its size (the memory file never runs past it).
    (void)::ftruncate(fd_.get(), static_cast<off_t>(size_));
    return false;
  }
  if (offset + bytes.size() > size_) size_ = offset + bytes.size();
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

void FileBuffer::seal() {
  if (sealed_ != nullptr || !fd_.valid() || size_ == 0) return;
  void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_.get(), 0);
  if (p == MAP_FAILED) return;  // read through the descriptor, as before
  sealed_ = static_cast<char*>(p);
  fd_.reset();  // the mapping keeps the memory file
}

qm::Result<size_t> FileBuffer::read(uint64_t offset, std::span<char> out) const {
  if (offset >= size_) return size_t{0};
  size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
  if (sealed_ != nullptr) {
    std::memcpy(out.data(), sealed_ + offset, want);
    return want;
  }
  // The memory file is as long as the content: all of `want` is there.
  return qm::pread_full(fd_.get(), out.first(want), static_cast<int64_t>(offset));
}

}  // namespace tessivault
