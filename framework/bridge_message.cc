#include "framework/bridge_message.h"

#include <vector>

namespace qm {

Result<BridgeMessage> read_bridge_message(std::string_view text) {
  // The parser's depth of a container is the number of containers around
  // it: the message is at 0, the argument object at 1, so an argument
  // container at depth d is at level d of the arguments.
  std::string member;  // message member being read
  std::string arg;     // argument being read, while reading an "args" object
  bool args_object = false;
  bool args_too_deep = false;
  std::vector<std::string> too_deep;  // arguments cut at the bound
  auto bound = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::key:
        if (depth == 1) member = parsed.get<std::string>();
        if (depth == 2 && member == "args") arg = parsed.get<std::string>();
        return true;
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (depth == 1 && member == "args") args_object = event == Json::parse_event_t::object_start;
        if (depth <= kMaxArgsDepth) return true;
        // Every deeper container lies inside one cut at the bound.
        if (depth == kMaxArgsDepth + 1 && member == "args") {
          if (args_object) too_deep.push_back(arg);
          else args_too_deep = true;
        }
        return false;
      default:
        return true;
    }
  };
  Json msg = Json::parse(text.begin(), text.end(), bound, false);
  if (!msg.is_object()) return Err("invalid message");
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return Err("invalid message");

  BridgeMessage out;
  out.command = std::move(cmd->get_ref<std::string&>());
  if (auto token = msg.find("token"); token != msg.end() && token->is_string()) {
    out.token = std::move(token->get_ref<std::string&>());
  }
  if (auto raw = msg.find("raw"); raw != msg.end() && raw->is_array()) {
    RawPayload bytes;
    bytes.reserve(raw->size());
    for (const auto& b : *raw) bytes.push_back(b.is_number_unsigned() ? b.get<uint8_t>() : 0);
    out.body = std::move(bytes);
    return out;
  }
  Json args = Json::object();
  if (auto a = msg.find("args"); a != msg.end()) args = std::move(*a);
  if (args_too_deep) args = Json(Json::value_t::discarded);
  for (const std::string& key : too_deep) args[key] = Json(Json::value_t::discarded);
  out.body = std::move(args);
  return out;
}

std::optional<std::string> too_deep_argument(const Invoke& call) {
  const Json* args = std::get_if<Json>(&call.body);
  if (!args) return std::nullopt;
  if (args->is_discarded()) return "args";
  if (!args->is_object()) return std::nullopt;
  for (const auto& [key, value] : args->items()) {
    if (value.is_discarded()) return key;
  }
  return std::nullopt;
}

}  // namespace qm
