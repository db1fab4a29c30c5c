/*
 * Replaces a file by making a fresh hidden temporary beside it, filling and flushing it, then
 * renaming it over the target. create_beside chooses the name and retries on EEXIST. rename_over
 * does the final step and removes the temporary when that step fails.
 */
#include "common/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/fd_io.h"
#include "common/os_error.h"
#include "common/unique_fd.h"

namespace qm {

Result<std::string> create_beside(const std::string& target,
                                  const std::function<Status(const std::string& tmp)>& create) {
  // Shared by every call in the process, so concurrent calls with one pid still get different
  // names.
  static std::atomic<unsigned> counter{0};
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  for (int attempt = 0;; ++attempt) {
    std::string tmp = folder + "." + name + "." + std::to_string(::getpid()) + "-" +
                      std::to_string(counter.fetch_add(1)) + ".part";
    Status made = create(tmp);
    if (made.ok()) return tmp;
    // attempt runs from 0 to 99, so there are at most 100 tries.
    if (made.code() != EEXIST || attempt >= 99) return error_of(made);
  }
}

Status rename_over(const std::string& tmp, const std::string& target) {
  if (::rename(tmp.c_str(), target.c_str()) == 0) return Status::Ok();
  Err failed = last_os_error();
  ::unlink(tmp.c_str());
  return failed;
}

Status replace_file(const std::string& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd;
  // The lambda leaves the descriptor in fd for the writes below. O_EXCL turns a leftover of that
  // name into EEXIST, which makes create_beside try the next name.
  QM_ASSIGN_OR_RETURN(const std::string tmp, create_beside(path, [&](const std::string& name) -> Status {
                        fd = UniqueFd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
                        return fd.valid() ? Status::Ok() : Status(last_os_error());
                      }));
  Status written = write_all(fd.get(), bytes);
  if (written.ok() && ::fsync(fd.get()) != 0) written = last_os_error();
  // release() hands the descriptor to close here, so its error can be seen.
  if (::close(fd.release()) != 0 && written.ok()) written = last_os_error();
  if (!written.ok()) {
    ::unlink(tmp.c_str());
    return written;
  }
  return rename_over(tmp, path);
}

}  // namespace qm
