// Minisign signatures over libsodium: Ed25519 keys, the prehashed "ED" form
// (BLAKE2b-512 of the message) and the legacy "Ed" form (the message itself),
// and the global signature over the signature and its trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qm {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"; false for the legacy "Ed"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// Parses the text of a minisign public-key file: an "untrusted comment:"
// line, then the base64 key line ("Ed", key id, Ed25519 key). A final line
// break is optional.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);

// Parses a public-key setting: base64 of a whole public-key file. Spaces and
// line breaks inside the base64 are ignored. Fails for an empty setting.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view setting);

// Parses the text of a minisign signature file: an "untrusted comment:"
// line, the base64 signature line ("ED" or "Ed", key id, signature), the
// "trusted comment: " line and the base64 global signature line.
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Parses base64 of a whole signature file (the form an update feed carries).
Result<MinisignSignature> decode_minisign_signature(std::string_view base64);

// Succeeds only when `sig` was made over `message` by the secret half of
// `key`: the key ids match, the signature verifies over the message (or its
// BLAKE2b-512 hash for "ED"), and the global signature verifies over the
// signature followed by the trusted comment.
Status minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view message);

}  // namespace qm
