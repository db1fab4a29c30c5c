// Protection of the drive token at rest: the token is stored as "enc:v1:"
// followed by the base64 of a random nonce and the secretbox ciphertext
// (libsodium, XSalsa20-Poly1305) under a random key kept in a key file that
// only the user can read.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace tessivault {

// The prefix that marks a protected token.
inline constexpr std::string_view kProtectedTokenPrefix = "enc:v1:";

// Protects `token` with the key in `key_path`. When the key file does not
// exist a new random key is written there first (permission 0600; created
// whole or not at all, and never replacing a key another process wrote
// meanwhile). An empty token is returned empty. Errors: the key file cannot
// be created or read, or does not hold a key.
qm::Result<std::string> protect_token(std::string_view token, const std::string& key_path);

// The token held by a stored value: a value without the prefix is a token
// written in the clear and returned as it is; a protected value is decrypted
// with the key in `key_path`. A missing or damaged key, or a value that does
// not decrypt, is an error.
qm::Result<std::string> unprotect_token(std::string_view stored, const std::string& key_path);

}  // namespace tessivault
