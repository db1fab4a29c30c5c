#include "common/nul_text.h"

namespace qm {

Status check_no_nul(std::string_view text, std::string_view what) {
  if (text.find('\0') == std::string_view::npos) return Status::Ok();
  return Err(std::string(what) + " holds a NUL byte");
}

Result<const char*> os_path(const std::string& path) {
  if (Status st = check_no_nul(path, "the path"); !st.ok()) return Err(st.error());
  return path.c_str();
}

}  // namespace qm
