// Testing: JSON texts of the shapes a hostile peer sends (deep, wide, deep
// and growing), for tests and benchmarks of what reads them.
#pragma once

#include <string>

namespace qm::testing {

// An array nested `levels` deep around 1.
inline std::string nested_array(int levels) {
  return std::string(levels, '[') + "1" + std::string(levels, ']');
}

// An object of `n` members "k0".."k<n-1>", all 0.
inline std::string wide_object(int n) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return s + "}";
}

// Objects nested `levels` deep around `inner`, each with `width` members of
// its own after its inner object: each level grows only once all below it
// is complete.
inline std::string nested_growing(int levels, int width, const std::string& inner) {
  std::string s;
  for (int l = 0; l < levels; ++l) s += "{\"c\":";
  s += inner;
  for (int l = 0; l < levels; ++l) {
    for (int i = 0; i < width; ++i) s += ",\"x" + std::to_string(i) + "\":0";
    s += "}";
  }
  return s;
}

}  // namespace qm::testing
