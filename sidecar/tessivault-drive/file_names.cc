/*
 * Checks names before they name local things. Both checks reject empty, "." and ".."; the stricter
 * one also refuses backslash and colon.
 */
#include "sidecar/tessivault-drive/file_names.h"

namespace tessivault {

bool is_plain_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Length 4 keeps the NUL byte inside the set.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
}

bool is_listable_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace tessivault
