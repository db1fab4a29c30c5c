/*
 * Reads and writes the workspace setting as JSON. It accepts an object form or a one-element array
 * form and gives reader-style error texts.
 */
#include "src/dev_config.h"

#include <fmt/format.h>

namespace qm {
namespace {

// `workspace_path` from a text or null; any other value is refused.
Result<DevConfig> from_path_value(const Json& v) {
  if (v.is_null()) return DevConfig{};
  if (v.is_string()) return DevConfig{v.get<std::string>()};
  return Err(invalid_type_message(v, "a string"));
}

}  // namespace

Result<DevConfig> read_dev_config(const Json& value) {
  if (value.is_object()) {
    auto it = value.find("workspace_path");
    if (it == value.end()) return DevConfig{};
    return from_path_value(*it);
  }
  if (value.is_array()) {
    // An empty array fails on its length, because there is no element to check.
    if (value.empty()) return Err("invalid length 0, expected struct DevConfig with 1 element");
    // The element is examined before the length.
    auto first = from_path_value(value[0]);
    if (!first.ok()) return first;
    if (value.size() > 1) {
      return Err(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    return first;
  }
  return Err(invalid_type_message(value, "struct DevConfig"));
}

Json write_dev_config(const DevConfig& config) {
  Json j = Json::object();
  // An absent path is written as an explicit null, not left out, and the reader reads that null
  // back as absent.
  if (config.workspace_path) j["workspace_path"] = *config.workspace_path;
  else j["workspace_path"] = nullptr;
  return j;
}

}  // namespace qm
