// Reading a page's message to the native side of the command bridge. Any
// page or frame can post one, so it is read without ever building a value
// deeper than a fixed bound: a deep value is neither built, copied nor
// destroyed recursively.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "framework/invoke.h"
#include "common/json.h"

namespace qm {

// How deeply the arguments of a call may nest, the argument object itself
// being level 1.
inline constexpr int kMaxArgsDepth = 128;

// A message as the page side of the bridge writes it:
// {"cmd": text, "token": text, "args": value} or, for a byte payload,
// {"cmd": text, "token": text, "raw": [byte, ...]}.
struct BridgeMessage {
  std::string command;
  // The top-level page's proof; absent in frames' and forged messages.
  std::optional<std::string> token;
  // The arguments ("args", an empty object when absent) or the bytes of
  // "raw". An argument nested deeper than kMaxArgsDepth is held as a
  // discarded value (see too_deep_argument); arguments that are not an
  // object but nest too deeply become a discarded value as a whole.
  std::variant<Json, RawPayload> body = Json::object();
};

// Reads `text`. Fails with "invalid message" unless it is a JSON object with
// a text "cmd".
Result<BridgeMessage> read_bridge_message(std::string_view text);

// The name of the argument of `call` that nested too deeply to be read
// ("args" when the arguments as a whole did), or nothing.
std::optional<std::string> too_deep_argument(const Invoke& call);

}  // namespace qm
