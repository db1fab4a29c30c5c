/*
 * Tests protect_token and unprotect_token against a key file in a fresh temporary directory for
 * each test. The cases cover round trips, the pass-through of clear and empty values, the refusal
 * of damaged values and keys, and eight threads racing to create the key.
 */
#include "sidecar/tessivault-drive/config/token_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"

namespace tessivault {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory, so the key file starts out absent.
class TokenProtectionTest : public ::testing::Test {
 protected:
  qm::testing::TempDir tmp_;
  // Declared after tmp_, so the directory exists when these members are initialized.
  const std::string dir_ = tmp_.path().string();
  const std::string key_ = dir_ + "/token.key";
};

TEST_F(TokenProtectionTest, RoundTripsWithAFreshNonceEachTime) {
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.payload.sig";
  auto a = protect_token(token, key_);
  auto b = protect_token(token, key_);
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(a->rfind("enc:v1:", 0), 0u);
  // Two protections of the same token differ, which only holds when each call uses a new nonce.
  EXPECT_NE(*a, *b);
  // The clear text of the token must not appear in the stored value.
  EXPECT_EQ(a->find("payload"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(key_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(*unprotect_token(*a, key_), token);
  EXPECT_EQ(*unprotect_token(*b, key_), token);
}

TEST_F(TokenProtectionTest, PlainAndEmptyValuesPassThrough) {
  EXPECT_EQ(*protect_token("", key_), "");
  EXPECT_FALSE(fs::exists(key_));  // nothing to protect, no key made
  EXPECT_EQ(*unprotect_token("plain", key_), "plain");
  EXPECT_EQ(*unprotect_token("", key_), "");
  // Only the exact v1 prefix marks a protected value; any other prefix is taken as a token in the
  // clear.
  EXPECT_EQ(*unprotect_token("enc:v2:abc", key_), "enc:v2:abc");
}

TEST_F(TokenProtectionTest, DamagedValuesAndKeysAreErrors) {
  auto p = protect_token("tok", key_);
  ASSERT_TRUE(p.ok());
  // The prefix alone, a body that is not base64, a body too short, and a real value with its tail
  // cut off must all fail.
  for (std::string bad : {std::string("enc:v1:"), std::string("enc:v1:!!!"),
                          std::string("enc:v1:AAAA"), p->substr(0, p->size() - 4)}) {
    EXPECT_FALSE(unprotect_token(bad, key_).ok()) << bad;
  }
  // Overwrites the key with five bytes, which is too short to be a key.
  std::ofstream(key_, std::ios::trunc) << "short";
  EXPECT_FALSE(unprotect_token(*p, key_).ok());
  EXPECT_FALSE(protect_token("tok", key_).ok());  // a damaged key is never replaced
  fs::remove(key_);
  EXPECT_FALSE(unprotect_token(*p, key_).ok());
}

TEST_F(TokenProtectionTest, RacingKeyCreationsAgreeOnOneKey) {
  std::vector<std::string> out(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < out.size(); ++i) {
    // All eight start while the key file does not exist yet; value() needs each call to succeed.
    threads.emplace_back([&, i] { out[i] = protect_token("t" + std::to_string(i), key_).value(); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < out.size(); ++i) {
    auto back = unprotect_token(out[i], key_);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, "t" + std::to_string(i));
  }
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++files;
  }
  // The directory holds exactly one entry, the key, so the racing creators leave nothing else
  // behind.
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace tessivault
