/*
 * Runs Err, Status and Result through a small chain of digit helpers. This checks that error text
 * and errno come through QM_ASSIGN_OR_RETURN and QM_RETURN_IF_ERROR unchanged at every level.
 */
#include "common/result.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace qm {
namespace {

Result<int> parse_digit(char c) {
  // Both returns convert implicitly: the Err becomes an error Result, the int a value Result.
  if (c < '0' || c > '9') return Err("not a digit", EINVAL);
  return c - '0';
}

Result<int> sum_of(const std::string& digits) {
  int sum = 0;
  for (char c : digits) {
    QM_ASSIGN_OR_RETURN(const int d, parse_digit(c));
    sum += d;
  }
  return sum;
}

Status check_even(const std::string& digits) {
  QM_ASSIGN_OR_RETURN(int sum, sum_of(digits));
  // An Err without an errno keeps code 0 when it is passed on.
  if (sum % 2 != 0) return Err("odd");
  return Status::Ok();
}

Status check_all(const std::string& a, const std::string& b) {
  QM_RETURN_IF_ERROR(check_even(a));
  // QM_RETURN_IF_ERROR also takes a Result, and the value of this one is dropped.
  QM_RETURN_IF_ERROR(sum_of(b));
  return Status::Ok();
}

TEST(Result, AnErrorKeepsItsTextAndKind) {
  Status plain = Err("text");
  EXPECT_EQ(plain.error(), "text");
  EXPECT_EQ(plain.code(), 0);
  EXPECT_EQ(Status::Ok().code(), 0);

  Result<std::string> r = Err("gone", ENOENT);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "gone");
  EXPECT_EQ(r.code(), ENOENT);
  EXPECT_EQ(r.status().code(), ENOENT);
  EXPECT_EQ(r.status().error(), "gone");

  Result<std::string> fine = std::string("x");
  EXPECT_EQ(fine.code(), 0);
  EXPECT_TRUE(fine.status().ok());
}

TEST(Result, PropagationPassesTheErrorOnUnchanged) {
  struct Case {
    std::string a, b;
    bool ok;
    std::string error;
    int code;
  } cases[] = {
      {"24", "1", true, "", 0},
      {"2x", "1", false, "not a digit", EINVAL},  // through two ASSIGN_OR_RETURN levels
      {"12", "1", false, "odd", 0},
      {"22", "1y", false, "not a digit", EINVAL},  // RETURN_IF_ERROR on a Result
  };
  // For example, "12" sums to 3, so check_even fails with "odd" and code 0 before b is looked at.
  for (const Case& c : cases) {
    Status st = check_all(c.a, c.b);
    EXPECT_EQ(st.ok(), c.ok) << c.a << " " << c.b;
    EXPECT_EQ(st.error(), c.error) << c.a << " " << c.b;
    EXPECT_EQ(st.code(), c.code) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace qm
