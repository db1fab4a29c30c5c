// Reading JSON that comes from outside (a page's message, a stored file, a
// feed, another program's output) in time linear in its size whatever its
// shape, without building a value deeper than a fixed bound: a deep value is
// neither built, copied, written nor destroyed recursively.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace qm {

// How deeply a value read from outside may nest, its outermost container
// being level 1.
inline constexpr int kMaxJsonDepth = 128;

// A value read with a nesting bound.
struct BoundedJson {
  Json value;
  // How many containers nested deeper than the bound: each stands in
  // `value` as a discarded value, built no further.
  size_t cuts = 0;
};

// Reads `text` as exactly one strict JSON value without building a
// container deeper than `max_depth` (the outermost value being at depth 1).
// Members of the outermost object that `keep_top_member` refuses are read
// past without being built. A repeated member name keeps its first place and
// takes its last value. Nothing when `text` is not JSON.
std::optional<BoundedJson> read_bounded_json(std::string_view text, int max_depth,
                                             const std::function<bool(std::string_view)>& keep_top_member = nullptr);

// Reads `text` as exactly one strict JSON value. Fails with a reason when it
// is not JSON or nests deeper than `max_depth`.
Result<Json> read_json(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace qm
