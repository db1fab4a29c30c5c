/*
 * Parses Content-Range values by taking a number, a dash, a number, a slash and then a number or
 * "*" off the front of a view. It uses the parsed total, or a 200 reply's length, to tell a reply
 * of another object from the one the listing gave.
 */
#include "sidecar/tessivault-drive/service/content_range.h"

#include <fmt/format.h>

#include <charconv>

namespace tessivault {
namespace {

// Reads a decimal number at the front of `v` and drops it; nothing when none.
std::optional<int64_t> take_number(std::string_view& v) {
  int64_t n = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars accepts no "+" and no spaces. A "-5" parses as negative and an out-of-range number
  // fails, and both are rejected here.
  if (ec != std::errc() || n < 0) return std::nullopt;
  v.remove_prefix(static_cast<size_t>(end - v.data()));
  return n;
}

bool take_char(std::string_view& v, char c) {
  if (v.empty() || v.front() != c) return false;
  v.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view v) {
  constexpr std::string_view kUnit = "bytes ";
  if (v.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  v.remove_prefix(kUnit.size());
  ContentRange r;
  auto first = take_number(v);
  if (!first || !take_char(v, '-')) return std::nullopt;
  auto last = take_number(v);
  // "bytes 0-99/200" gives first 0, last 99 and total 200, while "bytes 5-3/10" is rejected.
  if (!last || *last < *first || !take_char(v, '/')) return std::nullopt;
  r.first = *first;
  r.last = *last;
  if (v == "*") return r;
  auto total = take_number(v);
  // Nothing may follow the total, so "bytes 0-9/10x" is rejected.
  if (!total || !v.empty()) return std::nullopt;
  r.total = *total;
  return r;
}

std::string changed_object_reason(long status, const std::string& content_range,
                                  std::optional<uint64_t> content_length, int64_t object_size) {
  if (object_size <= 0) return "";
  if (status == 206) {
    auto range = parse_content_range(content_range);
    // A 206 whose total is "*" or unparsable yields "" here. "bytes 0-9/500" against 400 listed
    // bytes is a changed object.
    if (range && range->total && *range->total != object_size) {
      return fmt::format("changed object: \"{}\", listed with {} bytes", content_range, object_size);
    }
  } else if (status == 200 && content_length && *content_length != static_cast<uint64_t>(object_size)) {
    return fmt::format("changed object: {} bytes, listed with {}", *content_length, object_size);
  }
  return "";
}

}  // namespace tessivault
