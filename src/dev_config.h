// DevConfig, the workspace setting, and its JSON forms.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "framework/invoke.h"
#include "common/json.h"

namespace qm {

struct DevConfig {
  std::optional<std::string> workspace_path;
};

// The DevConfig reader, for the `config` argument and for the stored value.
// Accepts an object (member `workspace_path`: a text, null or absent; other
// members ignored) or an array of exactly one text or null. The error is the
// reader message: "invalid type: <found>, expected a string" for a
// `workspace_path` (or first element) of another type, "invalid type:
// <found>, expected struct DevConfig" for a value that is neither object nor
// array, "invalid length 0, expected struct DevConfig with 1 element" for an
// empty array and "invalid length <n>, expected fewer elements in array" for
// a longer one.
Result<DevConfig> read_dev_config(const Json& value);

// The stored form, also the reply value of get_dev_config (which the bridge
// sends as compact JSON): {"workspace_path": <text or null>}.
Json write_dev_config(const DevConfig& config);

template <>
struct ArgReader<DevConfig> {
  static constexpr bool kOptional = false;
  static Result<DevConfig> read(const Json* v) { return read_dev_config(*v); }
};

}  // namespace qm
