// The hash of a JSON object's member names, keyed once per process with
// random bytes, so that names chosen by a peer cannot be made to collide.
#pragma once

#include <cstdint>
#include <string_view>

namespace qm {

// SipHash of `key` under the process's key. Safe from any thread.
uint64_t json_key_hash(std::string_view key);

}  // namespace qm
