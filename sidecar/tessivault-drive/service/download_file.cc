/*
 * Creates a hidden temporary file beside a final path and gathers the download's small pieces into
 * kWriteSize writes. place moves the file onto the final path with rename_no_replace, and in every
 * other case the destructor unlinks it, so a caller that returns early drops the partial bytes. A
 * moved-from object has an empty temp_ and deletes nothing.
 */
#include "sidecar/tessivault-drive/service/download_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <utility>

#include "common/fd_io.h"
#include "common/os_error.h"
#include "common/rename_no_replace.h"

namespace tessivault {
namespace {

// Leaves room for the dot and the ".tmp:XXXXXX" tail within a name's 255 bytes.
constexpr size_t kMaxNamePart = 200;

}  // namespace

qm::Result<DownloadFile> DownloadFile::create(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // "/a/b.txt" becomes "/a/.b.txt.tmp:XXXXXX", a name of at most 1 + 200 + 11 = 212 bytes.
  std::string temp = dir + "." + name.substr(0, kMaxNamePart) + ".tmp:XXXXXX";
  // mkostemp: O_CREAT | O_EXCL, permission 0600, a fresh name on a clash.
  qm::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return qm::last_os_error();
  return DownloadFile(std::move(temp), path, std::move(fd));
}

DownloadFile::DownloadFile(std::string temp, std::string final_path, qm::UniqueFd fd)
    : temp_(std::move(temp)), final_(std::move(final_path)), fd_(std::move(fd)) {}

DownloadFile::DownloadFile(DownloadFile&& o) noexcept
    : temp_(std::exchange(o.temp_, {})),
      final_(std::move(o.final_)),
      fd_(std::move(o.fd_)),
      pending_(std::move(o.pending_)),
      placed_(o.placed_) {}

DownloadFile::~DownloadFile() {
  if (placed_ || temp_.empty()) return;  // placed, or moved from
  fd_.reset();
  ::unlink(temp_.c_str());
}

qm::Status DownloadFile::write(std::string_view data) {
  // Order is kept. With 1000 bytes pending and kWriteSize - 1000 more arriving, the 1000 are
  // written and the new bytes are buffered. A piece of kWriteSize or more goes straight out after
  // the flush.
  if (pending_.size() + data.size() >= kWriteSize) {
    QM_RETURN_IF_ERROR(flush());
    if (data.size() >= kWriteSize) return qm::write_all(fd_.get(), data);
  }
  pending_.reserve(kWriteSize);
  pending_.append(data);
  return qm::Status::Ok();
}

qm::Status DownloadFile::flush() {
  qm::Status st = qm::write_all(fd_.get(), pending_);
  pending_.clear();
  return st;
}

qm::Status DownloadFile::place() {
  QM_RETURN_IF_ERROR(flush());
  if (::close(fd_.release()) != 0) return qm::last_os_error();
  qm::Status st = qm::rename_no_replace(temp_, final_);
  // placed_ is set only on success, so after a failed close or rename the destructor deletes the
  // temporary file.
  if (st.ok()) placed_ = true;
  return st;
}

}  // namespace tessivault
