#include "common/lossy_utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qm {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at s[i], or, when it is not
// well formed, 0 with `*consumed` set to the length of its maximal invalid
// prefix (at least 1).
size_t sequence_length(std::string_view s, size_t i, size_t* consumed) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *consumed = 1;
    return 0;
  }
  for (size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      *consumed = k;
      return 0;
    }
    const auto b = static_cast<uint8_t>(s[i + k]);
    const uint8_t l = (k == 1) ? lo : 0x80;
    const uint8_t h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) {
      *consumed = k;
      return 0;
    }
  }
  return need;
}

// The end of the run of ASCII bytes starting at s[i], checked a word at a
// time: terminal output is mostly ASCII.
size_t ascii_run_end(std::string_view s, size_t i) {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  while (i + 8 <= s.size()) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & kHighBits) break;
    i += 8;
  }
  while (i < s.size() && static_cast<uint8_t>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  size_t run_start = 0;  // start of the pending valid run, copied in one go
  while ((i = ascii_run_end(bytes, i)) < bytes.size()) {
    size_t consumed = 0;
    const size_t n = sequence_length(bytes, i, &consumed);
    if (n > 0) {
      i += n;
      continue;
    }
    out.append(bytes.substr(run_start, i - run_start));
    out.append(kReplacement);
    i += consumed;
    run_start = i;
  }
  out.append(bytes.substr(run_start));
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while ((i = ascii_run_end(bytes, i)) < bytes.size()) {
    size_t consumed = 0;
    const size_t n = sequence_length(bytes, i, &consumed);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace qm
