// A page's call of a native command, its one reply, and the argument readers
// of the command bridge.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "common/json.h"

namespace qm {

// Sends a call's reply to the page. Takes exactly one reply: the first
// resolve or reject is sent, later ones are ignored. Safe from any thread.
class ReplyChannel {
 public:
  // `send(ok, value)` delivers the reply; called at most once.
  explicit ReplyChannel(std::function<void(bool ok, Json value)> send) : send_(std::move(send)) {}

  void resolve(Json value) { deliver(true, std::move(value)); }
  void reject(Json value) { deliver(false, std::move(value)); }
  // Rejects with an error text.
  void reject_text(const std::string& text) { deliver(false, Json(text)); }

 private:
  void deliver(bool ok, Json value) {
    if (!replied_.exchange(true)) send_(ok, std::move(value));
  }
  std::function<void(bool, Json)> send_;
  std::atomic<bool> replied_{false};
};

// A raw byte payload sent in place of a JSON object of arguments.
using RawPayload = std::vector<uint8_t>;

// One page call, as the command bridge hands it to the command handler.
struct Invoke {
  std::string command;
  // A JSON object of arguments (keys camelCase), or a raw byte payload.
  std::variant<Json, RawPayload> body = Json::object();
  std::shared_ptr<ReplyChannel> reply;
  std::string window_label;
  std::string page_url;

  // Sends a command result: the value on success, the error text otherwise.
  void answer(const Result<Json>& result) const {
    if (result.ok()) reply->resolve(result.value());
    else reply->reject_text(result.error());
  }
};

// serde-style description of a JSON value inside a rejection message:
// "null", "boolean `true`", "integer `5`", "floating point `24.5`",
// "string \"x\"", "sequence", "map".
std::string describe_json_value(const Json& v);

// "invalid type: <described value>, expected <expected>".
std::string invalid_type_message(const Json& found, std::string_view expected);

// Reads one argument value of type T. Specialise for custom records:
//   static constexpr bool kOptional;  // a missing key means "no value"
//   static Result<T> read(const Json* value);  // nullptr when missing; the
//                                               // error is the reader message
template <class T>
struct ArgReader;

template <>
struct ArgReader<std::string> {
  static constexpr bool kOptional = false;
  static Result<std::string> read(const Json* v);
};

template <>
struct ArgReader<std::optional<std::string>> {
  static constexpr bool kOptional = true;
  static Result<std::optional<std::string>> read(const Json* v);
};

template <>
struct ArgReader<uint16_t> {
  static constexpr bool kOptional = false;
  static Result<uint16_t> read(const Json* v);
};

// The bridge's rejection text for argument `key` of `command`, ending with
// the reader's message.
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view message);

// Reads argument `key` of `call` with ArgReader<T>. A raw byte payload, a
// missing required key or a value the reader refuses gives the rejection
// text, which names the key and the command.
template <class T>
Result<T> read_arg(const Invoke& call, std::string_view key) {
  const std::string k(key);
  if (std::holds_alternative<RawPayload>(call.body)) {
    return Err(invalid_args_text(call.command, key,
                                 "command " + call.command + " expected a value for key " + k +
                                     " but the IPC call used a bytes payload"));
  }
  const Json& args = std::get<Json>(call.body);
  const Json* v = nullptr;
  if (args.is_object()) {
    auto it = args.find(k);
    if (it != args.end()) v = &*it;
  }
  if (!v && !ArgReader<T>::kOptional) {
    return Err(invalid_args_text(call.command, key,
                                 "command " + call.command + " missing required key " + k));
  }
  Result<T> r = ArgReader<T>::read(v);
  if (!r.ok()) return Err(invalid_args_text(call.command, key, r.error()));
  return r;
}

}  // namespace qm
