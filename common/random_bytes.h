// Cryptographically strong random bytes (libsodium), for keys, nonces,
// boundaries and tokens.
#pragma once

#include <cstddef>
#include <string>

namespace qm {

// Initialises libsodium once per process; safe from any thread. False when it
// cannot be initialised (then no other call here may be used).
bool init_sodium();

// `n` random bytes. Requires init_sodium().
std::string random_bytes(size_t n);

// `n` random bytes as lower-case hex (2 * n characters). Requires init_sodium().
std::string random_hex(size_t n);

}  // namespace qm
