/*
 * Each function repeats its system call until the transfer is whole: EINTR repeats the call, a
 * short transfer continues where it stopped, and any other failure returns last_os_error().
 */
#include "common/fd_io.h"

#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace qm {

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

Status pwrite_all(int fd, std::string_view data, int64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    data.remove_prefix(static_cast<size_t>(n));
    // The next pwrite starts where this one ended, so a short write neither rewrites nor skips
    // bytes.
    offset += n;
  }
  return Status::Ok();
}

Result<size_t> pread_full(int fd, std::span<char> out, int64_t offset) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // Zero means end of file: the count so far is returned, 0 when offset lies past the end.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<std::string> read_all(int fd) {
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace qm
