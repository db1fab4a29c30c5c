// UTF-8 decoding that never fails.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Returns `bytes` as valid UTF-8: every maximal invalid subsequence (the
// longest prefix of a well-formed sequence that cannot be completed, or a
// single byte that cannot start one) becomes one U+FFFD. Valid input is
// returned unchanged.
std::string lossy_utf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace qm
