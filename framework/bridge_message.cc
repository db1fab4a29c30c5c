#include "framework/bridge_message.h"

#include <functional>

#include "common/json_reader.h"
#include "common/json_scan.h"

namespace qm {
namespace {

// Follows the scanner's events and keeps the message's text members "cmd"
// and "token" (the last of each, as an object keeps the last of a repeated
// name); every other value is only checked, never decoded nor stored.
class EnvelopeReader {
 public:
  void null() { scalar(); }
  void boolean(bool) { scalar(); }
  void number(const JsonNumberToken&) { scalar(); }
  void string(const JsonTextToken& text) {
    if (depth_ != 1) return;
    if (member_ == Member::kCmd) command_ = text.decoded();
    if (member_ == Member::kToken) token_ = text.decoded();
  }
  void key(const JsonTextToken& name) {
    if (depth_ == 1) member_ = name.is("cmd") ? Member::kCmd : name.is("token") ? Member::kToken : Member::kOther;
  }
  void start_object() {
    if (depth_ == 0) object_ = true;
    open();
  }
  void end_object() { --depth_; }
  void start_array() { open(); }
  void end_array() { --depth_; }

  // The envelope, when the text was one object with a text "cmd".
  std::optional<BridgeEnvelope> envelope() && {
    if (!object_ || !command_) return std::nullopt;
    return BridgeEnvelope{std::move(*command_), std::move(token_)};
  }

 private:
  enum class Member { kOther, kCmd, kToken };

  // A value other than a text replaces what its member held.
  void scalar() {
    if (depth_ == 1) forget();
  }
  void open() {
    if (depth_ == 1) forget();
    ++depth_;
  }
  void forget() {
    if (member_ == Member::kCmd) command_.reset();
    if (member_ == Member::kToken) token_.reset();
  }

  size_t depth_ = 0;
  bool object_ = false;
  Member member_ = Member::kOther;
  std::optional<std::string> command_;
  std::optional<std::string> token_;
};

}  // namespace

Result<BridgeEnvelope> read_bridge_envelope(std::string_view text) {
  EnvelopeReader reader;
  if (!scan_json(text, reader)) return Err("invalid message");
  auto envelope = std::move(reader).envelope();
  if (!envelope) return Err("invalid message");
  return std::move(*envelope);
}

namespace {

// Whether `v` holds a value cut at the bound. Recurses no deeper than the
// bound the value was read with.
bool holds_cut(const Json& v) {
  if (v.is_discarded()) return true;
  if (!v.is_structured()) return false;
  for (const auto& item : v) {
    if (holds_cut(item)) return true;
  }
  return false;
}

}  // namespace

std::variant<Json, RawPayload> read_bridge_args(std::string_view text) {
  // The message is level 0 of the arguments, the argument object level 1.
  // Only the arguments are built.
  static const std::function<bool(std::string_view)> kArgumentMembers = [](std::string_view member) {
    return member == "args" || member == "raw";
  };
  auto read = read_bounded_json(text, kMaxArgsDepth + 1, kArgumentMembers);
  if (!read || !read->value.is_object()) return Json::object();
  Json& msg = read->value;

  if (auto raw = msg.find("raw"); raw != msg.end() && raw->is_array()) {
    RawPayload bytes;
    bytes.reserve(raw->size());
    for (const auto& b : *raw) bytes.push_back(b.is_number_unsigned() ? b.get<uint8_t>() : 0);
    return bytes;
  }
  Json args = Json::object();
  if (auto a = msg.find("args"); a != msg.end()) args = std::move(*a);
  if (read->cuts == 0) return args;
  // An argument that held a cut value is unreadable as a whole.
  if (!args.is_object()) return Json(Json::value_t::discarded);
  for (auto& [key, value] : args.items()) {
    if (holds_cut(value)) value = Json(Json::value_t::discarded);
  }
  return args;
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
