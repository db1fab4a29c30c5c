// Cryptographically strong random bytes (libsodium), for keys, nonces and
// multipart boundaries.
#pragma once

#include <cstddef>
#include <string>

namespace tessivault {

// Initialises libsodium once per process; safe from any thread. Returns false
// when it cannot be initialised (then no other call here may be used).
bool InitSodium();

// `n` random bytes. Requires InitSodium().
std::string RandomBytes(size_t n);

// `n` random bytes as lower-case hex (2 * n characters). Requires InitSodium().
std::string RandomHex(size_t n);

}  // namespace tessivault
