/*
 * Builds the bridge's rejection texts and reads string, optional string and u16 arguments out of a
 * call's JSON value. Each reader returns the value or a message made from describe_json_value, and
 * read_arg wraps that message with invalid_args_text so that it names the key and the command.
 * read_arg returns early for a missing required key, so only the optional reader is ever handed a
 * null pointer.
 */
#include "framework/invoke.h"

#include <fmt/format.h>

namespace qm {

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      std::string s = fmt::format("{}", d);
      // fmt prints 24.0 as "24", which gains ".0" here. Texts such as "1e+20", "nan" or "inf" are
      // left as they are.
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case Json::value_t::string:
      // Dumping as JSON adds the quotes and escapes, so x is shown as "x".
      return "string " + Json(v.get<std::string>()).dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type_message(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

Result<std::string> ArgReader<std::string>::read(const Json* v) {
  if (v->is_string()) return v->get<std::string>();
  return Err(invalid_type_message(*v, "a string"));
}

Result<std::optional<std::string>> ArgReader<std::optional<std::string>>::read(const Json* v) {
  if (!v || v->is_null()) return std::optional<std::string>();
  if (v->is_string()) return std::optional<std::string>(v->get<std::string>());
  return Err(invalid_type_message(*v, "a string"));
}

Result<uint16_t> ArgReader<uint16_t>::read(const Json* v) {
  if (v->is_number_unsigned()) {
    const uint64_t n = v->get<uint64_t>();
    // For example, 70000 is refused with "invalid value: integer `70000`, expected u16".
    if (n <= 65535) return static_cast<uint16_t>(n);
    return Err(fmt::format("invalid value: {}, expected u16", describe_json_value(*v)));
  }
  if (v->is_number_integer()) {  // signed storage; parsed page input is unsigned when non-negative
    const int64_t n = v->get<int64_t>();
    // A negative number such as -1 fails this range check and gets the u16 value message rather
    // than a type message.
    if (n >= 0 && n <= 65535) return static_cast<uint16_t>(n);
    return Err(fmt::format("invalid value: {}, expected u16", describe_json_value(*v)));
  }
  return Err(invalid_type_message(*v, "u16"));
}

}  // namespace qm
