#include "framework/updater/installer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/fd_io.h"
#include "common/os_error.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "framework/folders.h"

namespace qm {

Result<std::filesystem::path> write_installer(std::string_view package, const std::string& prefix) {
  std::string path = (temp_dir() / (prefix + "-XXXXXX")).string();
  // A fresh name opened exclusively: nothing planted in a shared temporary
  // folder can be followed or overwritten.
  UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd.valid()) return last_os_error();
  auto fail = [&](std::string text) -> Result<std::filesystem::path> {
    fd.reset();
    ::unlink(path.c_str());
    return Err(std::move(text));
  };
  if (Status st = write_all(fd.get(), package); !st.ok()) return fail(st.error());
  if (::fchmod(fd.get(), 0700) != 0) return fail(last_os_error_text());
  if (::close(fd.release()) != 0) return fail(last_os_error_text());
  return std::filesystem::path(path);
}

Status start_installer(const std::filesystem::path& installer) {
  SpawnOptions options;
  options.in = Stdio::kNull;
  // Another thread's child that has not reached exec yet may still hold the
  // descriptor the file was written through; exec then fails with "text file
  // busy" for a moment.
  const std::string busy = os_error_text(ETXTBSY);
  Result<Child> child = Err(busy);
  for (int attempt = 0; attempt < 20; ++attempt) {
    child = spawn_process(installer.string(), {}, options);
    if (child.ok() || child.error() != busy) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!child.ok()) {
    ::unlink(installer.c_str());
    return Err(child.error());
  }
  child->release();
  return Status::Ok();
}

}  // namespace qm
