/*
 * Turns minisign key and signature files, or base64 of whole files, into fixed-size byte arrays
 * and checks a message against them with libsodium's Ed25519. The decode_ functions strip one
 * outer layer of base64 and hand the text to the matching parse_ function. Each parse_ function
 * splits the text with file_lines and decodes each base64 line with from_base64. minisign_verify
 * then takes a parsed key and signature, and it initialises libsodium through sodium_ready before
 * any call into it.
 */
#include "framework/updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace qm {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  // The static runs sodium_init once and caches the result. sodium_init also returns 1 when the
  // library is already initialised, which is why the test is >= 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Decodes standard base64 (with padding). `ignore` lists characters that
// may appear between the digits.
std::optional<std::vector<uint8_t>> from_base64(std::string_view text, const char* ignore) {
  // Four base64 characters give at most three bytes, plus 3 of slack; for example, a 100-character
  // line gets a 78-byte buffer.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // libsodium stops at the first character it cannot use and reports it in end, so requiring end
  // to reach the text's end refuses trailing junk.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The lines of a key or signature file: "\n" or "\r\n" ends a line; one
// final line break is optional.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // A text ending in "\n" empties and leaves the loop, so no empty last line is added. For
    // example, "a\nb\n" gives {"a","b"}, but "a\n\nb" keeps the empty middle line.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// substr clamps to s's length, so a string shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

template <size_t N>
void copy_into(std::array<uint8_t, N>& dst, const uint8_t* src) {
  // The caller must supply N readable bytes at src; each call site checks the decoded size first.
  std::memcpy(dst.data(), src, N);
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  const auto lines = file_lines(file_text);
  if (lines.size() != 2 || !starts_with(lines[0], kUntrustedPrefix)) {
    return Err("a minisign public key is a comment line and a key line");
  }
  const auto raw = from_base64(lines[1], nullptr);
  // The key line must decode to 42 bytes: 2 algorithm bytes, an 8-byte key id and a 32-byte key.
  if (!raw || raw->size() != 2 + 8 + 32) return Err("invalid minisign public key");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return Err("unsupported minisign key algorithm");
  MinisignPublicKey key;
  copy_into(key.key_id, raw->data() + 2);
  copy_into(key.key, raw->data() + 10);
  return key;
}

Result<MinisignPublicKey> decode_minisign_public_key(std::string_view setting) {
  if (setting.empty()) return Err("no update public key is configured");
  // Whitespace is ignored only in this outer layer; the inner key line is decoded strictly.
  const auto file = from_base64(setting, " \t\r\n");
  if (!file) return Err("the update public key is not base64");
  return parse_minisign_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  const auto lines = file_lines(file_text);
  if (lines.size() != 4 || !starts_with(lines[0], kUntrustedPrefix) || !starts_with(lines[2], kTrustedPrefix)) {
    return Err("a minisign signature is four lines: comment, signature, trusted comment, global signature");
  }
  const auto raw = from_base64(lines[1], nullptr);
  // The signature line must decode to 74 bytes: 2 algorithm bytes, an 8-byte key id and a 64-byte
  // signature.
  if (!raw || raw->size() != 2 + 8 + 64) return Err("invalid minisign signature");
  MinisignSignature sig;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else {
    return Err("unsupported minisign signature algorithm");
  }
  copy_into(sig.key_id, raw->data() + 2);
  copy_into(sig.signature, raw->data() + 10);
  // Everything after the prefix is kept, because the global signature is checked over exactly
  // these bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const auto global = from_base64(lines[3], nullptr);
  if (!global || global->size() != 64) return Err("invalid minisign global signature");
  copy_into(sig.global_signature, global->data());
  return sig;
}

Result<MinisignSignature> decode_minisign_signature(std::string_view base64) {
  const auto file = from_base64(base64, " \t\r\n");
  if (!file) return Err("the signature is not base64");
  return parse_minisign_signature(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Status minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view message) {
  if (!sodium_ready()) return Err("the signature library could not be initialised");
  // This is a cheap check done first, and it gives a clearer error than a failed Ed25519 check.
  if (key.key_id != sig.key_id) return Err("the signature was made with another key");

  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  unsigned long long msg_len = message.size();
  std::array<uint8_t, crypto_generichash_BYTES_MAX> digest;
  static_assert(crypto_generichash_BYTES_MAX == 64, "minisign prehashes with BLAKE2b-512");
  // For "ED", the message is replaced by its 64-byte BLAKE2b digest, and that digest is what was
  // signed.
  if (sig.prehashed) {
    crypto_generichash(digest.data(), digest.size(), msg, msg_len, nullptr, 0);
    msg = digest.data();
    msg_len = digest.size();
  }
  if (crypto_sign_verify_detached(sig.signature.data(), msg, msg_len, key.key.data()) != 0) {
    return Err("the signature does not match the data");
  }

  // The global signature covers the 64 signature bytes followed by the trusted comment, so an
  // edited comment or a comment moved from another signature fails.
  std::vector<uint8_t> global_msg(sig.signature.begin(), sig.signature.end());
  global_msg.insert(global_msg.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global_msg.data(), global_msg.size(),
                                  key.key.data()) != 0) {
    return Err("the trusted comment's signature does not match");
  }
  return Status::Ok();
}

}  // namespace qm
