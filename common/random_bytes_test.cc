/*
 * Checks byte counts, and the length and alphabet of random_hex (n = 0 included), once libsodium
 * has started.
 */
#include "common/random_bytes.h"

#include <gtest/gtest.h>

TEST(RandomBytes, HexIsLowerCaseOfTheAskedLength) {
  ASSERT_TRUE(qm::init_sodium());
  EXPECT_EQ(qm::random_bytes(24).size(), 24u);
  for (size_t n : {0u, 1u, 16u, 30u}) {
    const std::string hex = qm::random_hex(n);
    EXPECT_EQ(hex.size(), 2 * n);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
  // Two 16-byte draws should practically never match.
  EXPECT_NE(qm::random_hex(16), qm::random_hex(16));
}
