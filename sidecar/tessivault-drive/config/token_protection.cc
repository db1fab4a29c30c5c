/*
 * Protects the configuration token with a secret key kept in its own file. protect_token creates
 * the key file on first use, seals the token under a fresh random nonce, and returns the prefix
 * followed by base64 of the nonce, tag and ciphertext. unprotect_token reverses this, and returns
 * stored text without the prefix as it stands, so plain tokens still load. Key bytes read into
 * memory are wiped with sodium_memzero once used.
 */
#include "sidecar/tessivault-drive/config/token_protection.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd_io.h"
#include "common/os_error.h"
#include "common/random_bytes.h"
#include "common/unique_fd.h"

namespace tessivault {
namespace {

constexpr size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr size_t kNonceBytes = crypto_secretbox_NONCEBYTES;

// Reads the whole key file; an error names what went wrong.
qm::Result<std::string> read_key(const std::string& key_path) {
  qm::UniqueFd fd(::open(key_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return qm::Err("token key " + key_path + ": " + qm::last_os_error_text());
  qm::Result<std::string> key = qm::read_all(fd.get());
  if (!key.ok()) return qm::Err("token key " + key_path + ": " + key.error());
  // A key file of the wrong length is rejected rather than padded or cut, and its bytes are wiped
  // before the error is returned.
  if (key->size() != kKeyBytes) {
    sodium_memzero(key->data(), key->size());
    return qm::Err("token key " + key_path + ": not a key");
  }
  return key;
}

// Writes a new random key beside `key_path` and links it into place, so the
// key file appears whole; when another writer got there first, its key stays.
qm::Status create_key(const std::string& key_path) {
  // mkostemp rewrites the six X's in place, so tmp must be a modifiable copy. The file sits in the
  // key's own folder, so the later link stays on one file system.
  std::string tmp = key_path + ".XXXXXX";
  qm::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // created 0600
  if (!fd.valid()) return qm::Err("token key " + key_path + ": " + qm::last_os_error_text());
  std::string key = qm::random_bytes(kKeyBytes);
  // errno is cleared so that a short write that sets no errno is reported as EIO rather than as a
  // stale code.
  errno = 0;
  bool written = ::write(fd.get(), key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                 ::fsync(fd.get()) == 0;
  int err = written ? 0 : (errno != 0 ? errno : EIO);
  sodium_memzero(key.data(), key.size());
  fd.reset();
  // link, unlike rename, fails with EEXIST instead of replacing an existing file. When two writers
  // race on first use, both therefore go on to read the first key, and EEXIST counts as success.
  if (written && ::link(tmp.c_str(), key_path.c_str()) != 0) {
    err = errno;
    written = err == EEXIST;
  }
  ::unlink(tmp.c_str());
  if (!written) return qm::Err("token key " + key_path + ": " + qm::os_error_text(err));
  return qm::Status::Ok();
}

}  // namespace

qm::Result<std::string> protect_token(std::string_view token, const std::string& key_path) {
  if (token.empty()) return std::string();
  if (!qm::init_sodium()) return qm::Err("cannot initialise libsodium");
  // A key is created only when the file is plainly missing; any other access failure falls through
  // to read_key, which reports it.
  if (::access(key_path.c_str(), F_OK) != 0 && errno == ENOENT) {
    QM_RETURN_IF_ERROR(create_key(key_path));
  }
  qm::Result<std::string> key = read_key(key_path);
  QM_RETURN_IF_ERROR(key);

  std::string box = qm::random_bytes(kNonceBytes);
  // The nonce comes first, and crypto_secretbox_easy writes the tag and ciphertext after it: a
  // 10-byte token gives 24 + 16 + 10 = 50 bytes.
  box.resize(kNonceBytes + crypto_secretbox_MACBYTES + token.size());
  auto* nonce = reinterpret_cast<const unsigned char*>(box.data());
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data()) + kNonceBytes,
                        reinterpret_cast<const unsigned char*>(token.data()), token.size(), nonce,
                        reinterpret_cast<const unsigned char*>(key->data()));
  sodium_memzero(key->data(), key->size());

  // The encoded length counts a terminating NUL, which the resize below strips.
  std::string b64(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(box.data()),
                    box.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);  // the terminating NUL
  return std::string(kProtectedTokenPrefix) + b64;
}

qm::Result<std::string> unprotect_token(std::string_view stored, const std::string& key_path) {
  if (stored.substr(0, kProtectedTokenPrefix.size()) != kProtectedTokenPrefix) {
    return std::string(stored);
  }
  if (!qm::init_sodium()) return qm::Err("cannot initialise libsodium");
  std::string_view b64 = stored.substr(kProtectedTokenPrefix.size());
  std::string box(b64.size(), '\0');
  size_t len = 0;
  // The buffer is as long as the base64 text, which is never shorter than its decoded bytes. A
  // decoded length below nonce plus tag cannot hold a sealed token.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(box.data()), box.size(), b64.data(),
                        b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len < kNonceBytes + crypto_secretbox_MACBYTES) {
    return qm::Err("the stored token cannot be decrypted");
  }
  qm::Result<std::string> key = read_key(key_path);
  QM_RETURN_IF_ERROR(key);
  const auto* raw = reinterpret_cast<const unsigned char*>(box.data());
  // The plaintext is what remains after the nonce and tag: 50 decoded bytes give a 10-byte token.
  std::string token(len - kNonceBytes - crypto_secretbox_MACBYTES, '\0');
  int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(token.data()),
                                      raw + kNonceBytes, len - kNonceBytes, raw,
                                      reinterpret_cast<const unsigned char*>(key->data()));
  sodium_memzero(key->data(), key->size());
  // A wrong key or any changed byte makes the tag check fail, and the buffer is then never
  // returned.
  if (rc != 0) return qm::Err("the stored token cannot be decrypted");
  return token;
}

}  // namespace tessivault
