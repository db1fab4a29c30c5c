/*
 * Hashes member names with libsodium's keyed short hash under one key drawn at first use, from
 * libsodium's generator when init_sodium succeeds, else from std::random_device.
 */
#include "common/json_key_hash.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <random>

#include "common/random_bytes.h"

namespace qm {
namespace {

using Key = std::array<unsigned char, crypto_shorthash_KEYBYTES>;

Key make_key() {
  Key key{};
  if (init_sodium()) {
    randombytes_buf(key.data(), key.size());
  } else {
    // Without libsodium's source the system's own one still gives a key.
    std::random_device rd;
    for (auto& b : key) b = static_cast<unsigned char>(rd());
  }
  return key;
}

}  // namespace

uint64_t json_key_hash(std::string_view key) {
  // Made once, by whichever thread calls first; a static local's initialisation is thread-safe.
  static const Key k = make_key();
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(key.data()), key.size(), k.data());
  uint64_t h;
  // The hash's bytes are read in the machine's byte order.
  std::memcpy(&h, out, sizeof h);
  return h;
}

}  // namespace qm
