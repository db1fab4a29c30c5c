/*
 * Writes a whole file in one call, creating its parent folders first, and reads a whole file back
 * as raw bytes, giving nothing when it cannot be opened.
 */
#include "common/testing/files.h"

#include <fstream>
#include <iterator>

namespace qm::testing {

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qm::testing
