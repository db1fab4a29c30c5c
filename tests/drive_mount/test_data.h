// Testing: bytes with a pattern that shows any shift or cut, and whole-file
// reads, shared by the tests of the mounted drive.
#pragma once

#include <cstdint>
#include <string>

#include "common/testing/files.h"

namespace tessivault::testing {

// `n` pseudo-random bytes; another seed gives other bytes.
inline std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// The whole content of the file at `path` ("" when it cannot be read).
inline std::string read_whole(const std::string& path) { return qm::testing::read_file(path).value_or(""); }

}  // namespace tessivault::testing
