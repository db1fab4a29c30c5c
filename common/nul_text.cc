/*
 * Refuses texts containing a NUL byte, since the system would otherwise see a shortened C string.
 */
#include "common/nul_text.h"

namespace qm {

Status check_no_nul(std::string_view text, std::string_view what) {
  if (text.find('\0') == std::string_view::npos) return Status::Ok();
  return Err(std::string(what) + " holds a NUL byte");
}

Result<const char*> os_path(const std::string& path) {
  QM_RETURN_IF_ERROR(check_no_nul(path, "the path"));
  // The returned pointer points into `path`, so the caller must keep that string alive and
  // unchanged.
  return path.c_str();
}

}  // namespace qm
