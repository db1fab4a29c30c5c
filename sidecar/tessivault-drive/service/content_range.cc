#include "sidecar/tessivault-drive/service/content_range.h"

#include <charconv>

namespace tessivault {
namespace {

// Reads a decimal number at the front of `v` and drops it; nothing when none.
std::optional<int64_t> TakeNumber(std::string_view& v) {
  int64_t n = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || n < 0) return std::nullopt;
  v.remove_prefix(static_cast<size_t>(end - v.data()));
  return n;
}

bool TakeChar(std::string_view& v, char c) {
  if (v.empty() || v.front() != c) return false;
  v.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<ContentRange> ParseContentRange(std::string_view v) {
  constexpr std::string_view kUnit = "bytes ";
  if (v.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  v.remove_prefix(kUnit.size());
  ContentRange r;
  auto first = TakeNumber(v);
  if (!first || !TakeChar(v, '-')) return std::nullopt;
  auto last = TakeNumber(v);
  if (!last || *last < *first || !TakeChar(v, '/')) return std::nullopt;
  r.first = *first;
  r.last = *last;
  if (v == "*") return r;
  auto total = TakeNumber(v);
  if (!total || !v.empty()) return std::nullopt;
  r.total = *total;
  return r;
}

}  // namespace tessivault
