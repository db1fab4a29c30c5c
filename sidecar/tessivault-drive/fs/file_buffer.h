// The content of a new file while it is written: kept in memory in an
// anonymous memory file, written and read by system calls, so each byte is
// copied once on its way in and once on its way out, never into a second
// whole copy, and no page of it is faulted into the program one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common/result.h"
#include "common/unique_fd.h"

namespace tessivault {

// Not safe for concurrent use: its owner guards it. Bytes between the end of
// the content and a later write read as zero, as in a file with a hole.
class FileBuffer {
 public:
  FileBuffer() = default;
  ~FileBuffer();
  FileBuffer(FileBuffer&& o) noexcept
      : fd_(std::move(o.fd_)), size_(std::exchange(o.size_, 0)), sealed_(std::exchange(o.sealed_, nullptr)) {}
  FileBuffer& operator=(FileBuffer&& o) noexcept;

  // Places `bytes` at `offset`, growing the content to offset + size when it
  // is shorter. False when the memory cannot be had.
  bool write(uint64_t offset, std::span<const char> bytes);

  // Makes the content exactly `size` bytes: cut, or grown with zeros. False
  // when the memory cannot be had.
  bool resize(uint64_t size);

  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Copies the content at `offset` into `out`: the count copied, short only
  // at the end of the content, or the system's error.
  qm::Result<size_t> read(uint64_t offset, std::span<char> out) const;

  // For content that is only read from now on (a file waiting to be
  // uploaded): keeps it mapped in memory and closes its descriptor, so
  // content waiting its turn holds none. Where it cannot be mapped, the
  // descriptor stays. Later writes and resizes fail.
  void seal();
  // True when the content holds no descriptor.
  bool holds_no_descriptor() const { return !fd_.valid(); }

 private:
  // Makes the memory file at the first write.
  bool open();

  qm::UniqueFd fd_;
  uint64_t size_ = 0;
  char* sealed_ = nullptr;  // the content mapped, once sealed (size_ bytes)
};

}  // namespace tessivault
