/*
 * Checks the parser and verifier against the real minisign program. Two key pairs and three
 * signatures are made over a small package. A table of good, tampered and malformed inputs is then
 * run both through minisign's own -V and through decode/verify, and both must give the table's
 * answer. The helpers read, replace and patch single lines of the generated files so each case
 * changes one thing.
 */
#include "framework/updater/minisign.h"

#include <sodium.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/testing/files.h"
#include "common/testing/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string.
std::string read_all(const fs::path& p) { return testing::read_file(p).value_or(""); }

std::string to_base64(const std::string& bytes) {
  // sodium_base64_ENCODED_LEN counts the terminating NUL as well.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::vector<uint8_t> from_base64(const std::string& text) {
  // The decoded bytes are never more than the characters, so text.size() is room enough.
  std::vector<uint8_t> out(text.size());
  size_t len = 0;
  sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

// Line `n` (from 0) of a key or signature file.
std::string line(const std::string& file, int n) {
  size_t start = 0;
  for (int i = 0; i < n; ++i) start = file.find('\n', start) + 1;
  // On the last line without a break, find gives npos and substr takes the rest of the file.
  return file.substr(start, file.find('\n', start) - start);
}

std::string replace_line(const std::string& file, int n, const std::string& text) {
  size_t start = 0;
  for (int i = 0; i < n; ++i) start = file.find('\n', start) + 1;
  // Line n must end in '\n'; the suffix starts at that break, so the break is kept.
  return file.substr(0, start) + text + file.substr(file.find('\n', start));
}

// Rewrites bytes [at, at + with.size()) of the base64 line `n` of `file`.
std::string patch_line_bytes(const std::string& file, int n, size_t at, const std::vector<uint8_t>& with) {
  auto raw = from_base64(line(file, n));
  // at + with.size() must stay within the decoded bytes of the line.
  std::copy(with.begin(), with.end(), raw.begin() + static_cast<long>(at));
  return replace_line(file, n, to_base64(std::string(raw.begin(), raw.end())));
}

// Key pairs and signatures made by the real minisign program.
class MinisignFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // 25 script bytes and a 1000-byte tail make 1025 bytes, so the byte flipped at size / 2 (index
    // 512) lies in the tail.
    package_ = std::string("#!/bin/sh\necho installer\n") + std::string(1000, '\x7f');
    testing::write_file(dir_ / "package", package_);
    for (const char* k : {"a", "b"}) {
      // -W leaves each secret key without a password, so later signing needs no input.
      minisign({"-G", "-W", "-p", (dir_ / k).string() + ".pub", "-s", (dir_ / k).string() + ".key"});
    }
    pub_a_ = read_all(dir_ / "a.pub");
    pub_b_ = read_all(dir_ / "b.pub");
    sig_a_ = sign("a", {}, "a.ed");
    // -l makes the legacy "Ed" form; without it, minisign writes the prehashed "ED" form.
    sig_a_legacy_ = sign("a", {"-l"}, "a.legacy");
    sig_b_ = sign("b", {}, "b.ed");
  }
  void minisign(std::vector<std::string> args) {
    auto r = run_process("minisign", args);
    // A failed ASSERT in this void helper leaves only the helper, but the test is still marked
    // failed.
    ASSERT_TRUE(r.ok()) << "minisign is needed: " << r.error();
    ASSERT_TRUE(r->status.success()) << r->err;
  }

  std::string sign(const char* key, std::vector<std::string> extra, const char* name) {
    std::vector<std::string> args = {"-S", "-s", (dir_ / key).string() + ".key", "-m", (dir_ / "package").string(),
                                     "-x", (dir_ / name).string(), "-t", "release 1.0.17"};
    args.insert(args.end(), extra.begin(), extra.end());
    minisign(args);
    return read_all(dir_ / name);
  }

  // What the real minisign says of the same inputs.
  bool minisign_accepts(const std::string& pub_file, const std::string& sig_file, const std::string& message) {
    testing::write_file(dir_ / "check.pub", pub_file);
    testing::write_file(dir_ / "check.sig", sig_file);
    testing::write_file(dir_ / "check.msg", message);
    auto r = run_process("minisign", {"-V", "-q", "-p", (dir_ / "check.pub").string(), "-x",
                                      (dir_ / "check.sig").string(), "-m", (dir_ / "check.msg").string()});
    // A run that cannot start at all counts as a rejection.
    return r.ok() && r->status.success();
  }

  testing::TempDir tmp_;
  // dir_ binds to tmp_'s path, so tmp_ must stay declared before it; members are initialised in
  // declaration order.
  const fs::path& dir_ = tmp_.path();
  std::string package_, pub_a_, pub_b_, sig_a_, sig_a_legacy_, sig_b_;
};

TEST_F(MinisignFiles, OnlyGoodSignaturesVerify) {
  ASSERT_EQ(line(sig_a_, 1).substr(0, 2), "RU") << "\"ED\" signatures start RU in base64";
  ASSERT_EQ(line(sig_a_legacy_, 1).substr(0, 2), "RW") << "\"Ed\" signatures start RW in base64";

  std::string flipped = package_;
  flipped[flipped.size() / 2] ^= 0x01;
  const auto pub_a_raw = from_base64(line(pub_a_, 1));
  // Bytes 2 to 9 of the key line are the key id, which is patched into b's signature in one case.
  const std::vector<uint8_t> key_id_a(pub_a_raw.begin() + 2, pub_a_raw.begin() + 10);

  struct Case {
    const char* name;
    std::string pub_file;  // the key file whose base64 is the setting
    std::string sig_file;
    std::string message;
    bool good;
  };
  // Some cases need a word. Patching a's id into b's signature passes the id check, so only
  // Ed25519 can refuse it. Relabelling ED and Ed makes the message get hashed, or not, against how
  // it was signed. Cutting the 100-character signature line to 96 characters decodes 72 bytes
  // instead of 74. Cutting the key line to 40 characters gives 30 bytes instead of 42.
  const std::vector<Case> cases = {
      {"good prehashed signature", pub_a_, sig_a_, package_, true},
      {"good legacy signature", pub_a_, sig_a_legacy_, package_, true},
      {"good signature, no final line breaks", pub_a_.substr(0, pub_a_.size() - 1),
       sig_a_.substr(0, sig_a_.size() - 1), package_, true},
      {"flipped byte in the package", pub_a_, sig_a_, flipped, false},
      {"flipped byte in the package, legacy", pub_a_, sig_a_legacy_, flipped, false},
      {"empty package", pub_a_, sig_a_, "", false},
      {"signature by another key", pub_a_, sig_b_, package_, false},
      {"another key's signature under this key's id", pub_a_, patch_line_bytes(sig_b_, 1, 2, key_id_a), package_,
       false},
      {"prehashed signature relabelled legacy", pub_a_, patch_line_bytes(sig_a_, 1, 0, {'E', 'd'}), package_, false},
      {"legacy signature relabelled prehashed", pub_a_, patch_line_bytes(sig_a_legacy_, 1, 0, {'E', 'D'}), package_,
       false},
      {"tampered trusted comment", pub_a_, replace_line(sig_a_, 2, "trusted comment: release 9.9.9"), package_,
       false},
      {"trusted comment of the legacy signature on the prehashed one", pub_a_,
       replace_line(sig_a_, 3, line(sig_a_legacy_, 3)), package_, false},
      {"malformed: three lines", pub_a_, sig_a_.substr(0, sig_a_.rfind('\n', sig_a_.size() - 2) + 1), package_,
       false},
      {"malformed: signature line not base64", pub_a_, replace_line(sig_a_, 1, "not*base64!"), package_, false},
      {"malformed: signature line too short", pub_a_, replace_line(sig_a_, 1, line(sig_a_, 1).substr(0, 96)),
       package_, false},
      {"malformed: unknown algorithm", pub_a_, patch_line_bytes(sig_a_, 1, 0, {'X', 'x'}), package_, false},
      {"malformed: no trusted comment prefix", pub_a_, replace_line(sig_a_, 2, "release 1.0.17"), package_, false},
      {"malformed: empty", pub_a_, "", package_, false},
      {"wrong public key: another valid key", pub_b_, sig_a_, package_, false},
      {"wrong public key: empty setting", "", sig_a_, package_, false},
      {"wrong public key: key line only", line(pub_a_, 1) + "\n", sig_a_, package_, false},
      {"wrong public key: a signature file", sig_a_, sig_a_, package_, false},
      {"wrong public key: key line cut short", replace_line(pub_a_, 1, line(pub_a_, 1).substr(0, 40)), sig_a_,
       package_, false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table's expectation is what the real minisign decides too.
    EXPECT_EQ(minisign_accepts(c.pub_file, c.sig_file, c.message), c.good);

    bool verified = false;
    // The key and signature files are wrapped in base64, so each case also goes through the
    // decode_ path a setting or feed uses.
    auto key = decode_minisign_public_key(to_base64(c.pub_file));
    auto sig = decode_minisign_signature(to_base64(c.sig_file));
    // A parse failure counts as not verified, and that is correct for every bad case.
    if (key.ok() && sig.ok()) verified = minisign_verify(*key, *sig, c.message).ok();
    EXPECT_EQ(verified, c.good) << (key.ok() ? "" : key.error()) << (sig.ok() ? "" : sig.error());
  }
}

TEST(MinisignSetting, NotBase64IsRefused) {
  EXPECT_FALSE(decode_minisign_public_key("").ok());
  EXPECT_FALSE(decode_minisign_public_key("@@@@").ok());
  EXPECT_FALSE(decode_minisign_signature("@@@@").ok());
}

TEST_F(MinisignFiles, SettingIsTheBase64OfTheKeyFile) {
  const std::string setting = to_base64(pub_a_);
  // 152 base64 characters encode a key file of at most 114 bytes.
  EXPECT_EQ(setting.size(), 152u);
  auto key = decode_minisign_public_key(setting);
  ASSERT_TRUE(key.ok()) << key.error();
  const auto raw = from_base64(line(pub_a_, 1));
  // The parsed id and key must equal bytes 2 to 9 and 10 to 41 of the key line.
  EXPECT_TRUE(std::equal(key->key_id.begin(), key->key_id.end(), raw.begin() + 2));
  EXPECT_TRUE(std::equal(key->key.begin(), key->key.end(), raw.begin() + 10));
  // A setting broken over lines still reads.
  EXPECT_TRUE(decode_minisign_public_key(setting.substr(0, 76) + "\n" + setting.substr(76) + "\n").ok());
}

}  // namespace
}  // namespace qm
