// Reading a page's message to the native side of the command bridge. Any
// page or frame can post one, so it is read in two steps: first only what
// the access rule needs (the command and the proof), building nothing of the
// arguments; then, for a call the rule lets through, the arguments, without
// ever building a value deeper than a fixed bound: a deep value is neither
// built, copied nor destroyed recursively. Both steps take time linear in the
// message's size whatever its shape.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "framework/invoke.h"
#include "common/json.h"
#include "common/json_reader.h"

namespace qm {

// How deeply the arguments of a call may nest, the argument object itself
// being level 1.
inline constexpr int kMaxArgsDepth = kMaxJsonDepth;

// What a message says about its caller. A message as the page side of the
// bridge writes it: {"cmd": text, "token": text, "args": value} or, for a
// byte payload, {"cmd": text, "token": text, "raw": [byte, ...]}.
struct BridgeEnvelope {
  std::string command;
  // The top-level page's proof; absent in frames' and forged messages.
  std::optional<std::string> token;
};

// Reads the envelope of `text`, keeping nothing else of it. Fails with
// "invalid message" unless it is a JSON object with a text "cmd".
Result<BridgeEnvelope> read_bridge_envelope(std::string_view text);

// The arguments of `text`, a message whose envelope was read: "args" (an
// empty object when absent) or the bytes of "raw". An argument nested deeper
// than kMaxArgsDepth is held as a discarded value (see too_deep_argument);
// arguments that are not an object but nest too deeply become a discarded
// value as a whole. Other members are skipped without being built.
std::variant<Json, RawPayload> read_bridge_args(std::string_view text);

// The name of the argument of `call` that nested too deeply to be read
// ("args" when the arguments as a whole did), or nothing.
std::optional<std::string> too_deep_argument(const Invoke& call);

}  // namespace qm
