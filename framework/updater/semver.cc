/*
 * Parses version strings into SemVer by peeling parts off from the right. Build metadata after the
 * first '+' is checked and dropped. Pre-release identifiers after the first '-' in what is left
 * are kept. The rest must be exactly three numbers. compare_semver then orders two parsed versions
 * by their numbers and then by their pre-release identifiers.
 */
#include "framework/updater/semver.h"

#include <optional>

namespace qm {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  // An empty string does not count as digits, so "" is never a numeric identifier.
  return !s.empty();
}

// A numeric identifier: digits, no leading zero, fits 64 bits.
std::optional<uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // v * 10 + d fits only when v <= (UINT64_MAX - d) / 10. For example, "18446744073709551616"
    // fails at its last digit.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Splits at `sep`; every part must be a non-empty identifier.
std::optional<std::vector<std::string>> split_identifiers(std::string_view s, char sep) {
  std::vector<std::string> parts;
  for (;;) {
    const size_t at = s.find(sep);
    const std::string_view part = s.substr(0, at);
    // An empty part comes from an empty string, a leading or trailing separator, or two separators
    // in a row such as "rc..1".
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (!is_ident_char(c)) return std::nullopt;
    }
    parts.emplace_back(part);
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  const Err bad("invalid version \"" + std::string(text) + "\"");
  std::string_view s = text;
  // Only a lowercase 'v' is taken; "V1.0.16" is refused.
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);

  // The build part is cut first, so a '-' inside build metadata is never taken as the start of a
  // pre-release.
  if (const size_t plus = s.find('+'); plus != std::string_view::npos) {
    if (!split_identifiers(s.substr(plus + 1), '.')) return bad;
    s = s.substr(0, plus);
  }
  std::vector<std::string> pre;
  if (const size_t dash = s.find('-'); dash != std::string_view::npos) {
    auto ids = split_identifiers(s.substr(dash + 1), '.');
    if (!ids) return bad;
    for (const auto& id : *ids) {
      // Only all-digit identifiers are held to the no-leading-zero rule: "01" is refused but "0a"
      // is allowed.
      if (all_digits(id) && !parse_number(id)) return bad;  // leading zero
    }
    pre = std::move(*ids);
    s = s.substr(0, dash);
  }
  auto core = split_identifiers(s, '.');
  if (!core || core->size() != 3) return bad;
  SemVer v;
  uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    auto n = parse_number((*core)[i]);
    if (!n) return bad;
    *fields[i] = *n;
  }
  v.pre = std::move(pre);
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // When only one of them has a pre-release, the release is the greater.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Without leading zeros, the longer number is the larger one.
      if (int c = cmp(x.size(), y.size())) return c;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // When every shared identifier is equal, the longer list wins: "alpha" < "alpha.1".
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace qm
