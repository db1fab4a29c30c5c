#include "common/random_bytes.h"

#include <sodium.h>

namespace qm {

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
  const std::string raw = random_bytes(n);
  std::string out(2 * n + 1, '\0');  // sodium_bin2hex writes a final NUL
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  out.pop_back();
  return out;
}

}  // namespace qm
