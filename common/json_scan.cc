#include "common/json_scan.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace qm {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `p` (end - p >= 4 checked by the caller), or -1.
int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_value(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes of `w` needs a look of its own inside a
// text: a quote, a backslash, a control character or a byte outside ASCII.
bool has_special_byte(uint64_t w) {
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t backslash = w ^ (kOnes * '\\');
  const uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const uint64_t zero_quote = (quote - kOnes) & ~quote;
  const uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
  return ((below_space | zero_quote | zero_backslash | w) & kHighs) != 0;
}

// Past the UTF-8 sequence whose lead byte (not ASCII) is at `p`, or null
// when it is not a well-formed one (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF).
const char* skip_utf8(const char* p, const char* end) {
  const auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p[i]); };
  const auto tail = [&](std::ptrdiff_t i) { return p + i < end && (b(i) & 0xC0) == 0x80; };
  const unsigned char lead = b(0);
  if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? p + 2 : nullptr;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (p + 1 >= end) return nullptr;
    const unsigned char second = b(1);
    const bool ok = lead == 0xE0 ? second >= 0xA0 && second <= 0xBF
                    : lead == 0xED ? second >= 0x80 && second <= 0x9F
                                   : (second & 0xC0) == 0x80;
    return ok && tail(2) ? p + 3 : nullptr;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (p + 1 >= end) return nullptr;
    const unsigned char second = b(1);
    const bool ok = lead == 0xF0 ? second >= 0x90 && second <= 0xBF
                    : lead == 0xF4 ? second >= 0x80 && second <= 0x8F
                                   : (second & 0xC0) == 0x80;
    return ok && tail(2) && tail(3) ? p + 4 : nullptr;
  }
  return nullptr;
}

// Past the escape whose backslash is just before `p`, or null.
const char* skip_escape(const char* p, const char* end) {
  if (p == end) return nullptr;
  switch (*p) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return p + 1;
    case 'u':
      break;
    default:
      return nullptr;
  }
  if (end - p < 5) return nullptr;
  const int unit = hex4(p + 1);
  if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return nullptr;
  p += 5;
  if (unit < 0xD800 || unit > 0xDBFF) return p;
  // A high surrogate stands only before a low one.
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return nullptr;
  const int low = hex4(p + 2);
  if (low < 0xDC00 || low > 0xDFFF) return nullptr;
  return p + 6;
}

void append_utf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

namespace json_scan_internal {

const char* skip_text(const char* p, const char* end, bool* escaped) {
  for (;;) {
    // Plain text eight bytes at a time, then byte by byte up to what needs
    // a look of its own.
    uint64_t w;
    while (end - p >= 8) {
      std::memcpy(&w, p, 8);
      if (has_special_byte(w)) break;
      p += 8;
    }
    unsigned char c = 0;
    while (p != end && (c = static_cast<unsigned char>(*p)) >= 0x20 && c < 0x80 && c != '"' && c != '\\') ++p;
    if (p == end) return nullptr;
    if (c == '"') return p;
    if (c == '\\') {
      *escaped = true;
      p = skip_escape(p + 1, end);
    } else if (c < 0x20) {
      return nullptr;
    } else {
      p = skip_utf8(p, end);
    }
    if (!p) return nullptr;
  }
}

const char* skip_number(const char* p, const char* end, bool* integer) {
  const char* const start = p;
  if (p != end && *p == '-') ++p;
  if (p == end || !is_digit(*p)) return nullptr;
  // Digits before the point, leading zero aside: with the exponent they
  // bound the number's size.
  long magnitude = 0;
  if (*p == '0') {
    ++p;
  } else {
    const char* digits = p;
    while (p != end && is_digit(*p)) ++p;
    magnitude = p - digits;
  }
  *integer = true;
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    while (p != end && is_digit(*p)) ++p;
    *integer = false;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    if (p == end || !is_digit(*p)) return nullptr;
    long exponent = 0;
    for (; p != end && is_digit(*p); ++p) {
      if (exponent < 1000000) exponent = exponent * 10 + (*p - '0');
    }
    magnitude += negative ? -exponent : exponent;
    *integer = false;
  }
  // Below 10^308 a number is finite whatever its digits; one that may reach
  // past the largest double is an error when it does, as the JSON library
  // has it.
  if (magnitude > 308 && !std::isfinite(json_number_as_double(std::string_view(start, p - start)))) return nullptr;
  return p;
}

}  // namespace json_scan_internal

double json_number_as_double(std::string_view text) {
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc()) return v;
  // Beyond the range of a double: strtod's answer (infinite, or the
  // nearest to zero), read in the C locale whatever the process's is.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(std::string(text).c_str(), nullptr, c_locale);
}

std::string JsonTextToken::decoded() const {
  if (!escaped) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  const char* p = raw.data();
  const char* const end = p + raw.size();
  while (p != end) {
    const char* backslash = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
    if (!backslash) {
      out.append(p, end);
      break;
    }
    out.append(p, backslash);
    p = backslash + 1;
    switch (*p++) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = static_cast<uint32_t>(hex4(p));
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(hex4(p + 2)) - 0xDC00);
          p += 6;
        }
        append_utf8(cp, &out);
        break;
      }
      default: out.push_back(p[-1]); break;  // '"', '\\' or '/'
    }
  }
  return out;
}

bool JsonTextToken::is(std::string_view s) const { return escaped ? decoded() == s : raw == s; }

}  // namespace qm
