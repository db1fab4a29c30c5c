// DevConfig, the workspace setting, and its JSON forms.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "framework/invoke.h"
#include "framework/json.h"

namespace qm {

struct DevConfig {
  std::optional<std::string> workspace_path;
};

// The DevConfig reader, for the `config` argument and the stored value. The
// error is the reader message.
Result<DevConfig> read_dev_config(const Json& value);

template <>
struct ArgReader<DevConfig> {
  static constexpr bool kOptional = false;
  static Result<DevConfig> read(const Json* v) { return read_dev_config(*v); }
};

}  // namespace qm
