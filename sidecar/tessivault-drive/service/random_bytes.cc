/*
 * Wraps libsodium: a one-time init cached in a function-local static, raw random bytes in a
 * string, and those bytes as hex.
 */
#include "sidecar/tessivault-drive/service/random_bytes.h"

#include <sodium.h>

namespace tessivault {

bool init_sodium() {
  // sodium_init is itself thread-safe and idempotent.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string random_hex(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw = random_bytes(n);
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : raw) {
    // High nibble first: the byte 0xa7 gives "a7".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace tessivault
