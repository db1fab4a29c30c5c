/*
 * Trims and splits UTF-8 text on code points with the Unicode White_Space property. Both walk the
 * text one code point at a time with decode_at. Trimming from the back first steps to each code
 * point's lead byte with previous_start.
 */
#include "common/unicode_space.h"

#include <cstdint>

namespace qm {
namespace {

// Decodes the code point at s[i] (valid UTF-8 assumed) and its byte length.
char32_t decode_at(std::string_view s, size_t i, size_t* len) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  auto cont = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) { *len = 1; return b0; }
  // For "\xC2\xA0", (0xC2 & 0x1F) << 6 is 0x80, and 0xA0 & 0x3F is 0x20, which gives U+00A0.
  if (b0 < 0xE0 && i + 1 < s.size()) { *len = 2; return ((b0 & 0x1F) << 6) | cont(1); }
  if (b0 < 0xF0 && i + 2 < s.size()) { *len = 3; return ((b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2); }
  if (i + 3 < s.size()) { *len = 4; return ((b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3); }
  *len = 1;
  // A sequence that would run past the end yields U+FFFD with length 1. That is not White_Space,
  // so trimming stops there and splitting keeps it in a field.
  return 0xFFFD;
}

// Start of the code point that ends just before s[end].
size_t previous_start(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len;
    if (!is_unicode_white_space(decode_at(text, begin, &len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    const size_t start = previous_start(text, end);
    size_t len;
    if (!is_unicode_white_space(decode_at(text, start, &len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> fields;
  // field_start is npos between fields. The first non-space code point opens a field and the next
  // space closes it, so a run of spaces adds no empty field.
  size_t i = 0, field_start = std::string_view::npos;
  while (i < text.size()) {
    size_t len;
    const bool space = is_unicode_white_space(decode_at(text, i, &len));
    if (space && field_start != std::string_view::npos) {
      fields.push_back(text.substr(field_start, i - field_start));
      field_start = std::string_view::npos;
    } else if (!space && field_start == std::string_view::npos) {
      field_start = i;
    }
    i += len;
  }
  // A field that runs to the end has no space after it to close it, so it is added here.
  if (field_start != std::string_view::npos) fields.push_back(text.substr(field_start));
  return fields;
}

}  // namespace qm
