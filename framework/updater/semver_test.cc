/*
 * Table-driven tests: each precedence pair is compared in both orders, and every string in a list
 * of malformed versions must be refused by parse_semver.
 */
#include "framework/updater/semver.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

int cmp(const char* a, const char* b) {
  auto x = parse_semver(a);
  auto y = parse_semver(b);
  EXPECT_TRUE(x.ok()) << a;
  EXPECT_TRUE(y.ok()) << b;
  // 99 matches no expected value of -1, 0 or 1, so a version that fails to parse also fails the
  // comparison check.
  if (!x.ok() || !y.ok()) return 99;
  return compare_semver(*x, *y);
}

TEST(SemVer, Precedence) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"1.0.16", "1.0.16", 0},
      {"1.0.17", "1.0.16", 1},
      {"1.0.15", "1.0.16", -1},
      {"1.0.100", "1.0.16", 1},  // numbers, not text
      {"1.1.0", "1.0.16", 1},
      {"2.0.0", "1.99.99", 1},
      {"0.9.99", "1.0.16", -1},
      {"1.0.17-rc.1", "1.0.16", 1},
      {"1.0.16-rc.1", "1.0.16", -1},  // a pre-release comes before its release
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numeric before alphanumeric
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.16+build.5", "1.0.16", 0},  // build metadata takes no part
      {"v1.0.17", "1.0.16", 1},
      {"18446744073709551615.0.0", "1.0.16", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(cmp(c.a, c.b), c.expected);
    // Swapping the operands must negate the result.
    EXPECT_EQ(cmp(c.b, c.a), -c.expected);
  }
}

TEST(SemVer, MalformedVersionsAreRefused) {
  // The list includes 2^64, one past the largest uint64_t, as well as surrounding spaces and an
  // uppercase "V".
  for (const char* bad : {"", "1", "1.0", "1.0.16.1", "01.0.16", "1.00.16", "1.0.x", "1.0.16-", "1.0.16-rc..1",
                          "1.0.16-01", "1.0.16+", "1.0.16-r_c", " 1.0.16", "1.0.16 ", "V1.0.16",
                          "18446744073709551616.0.0", "-1.0.16"}) {
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace qm
