/*
 * Checks trimming and splitting on ASCII and multi-byte White_Space, on empty and all-space input,
 * and on non-space code points that must be kept.
 */
#include "common/unicode_space.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(UnicodeSpace, Trim) {
  EXPECT_EQ(trim_unicode("  main\n"), "main");
  EXPECT_EQ(trim_unicode("\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8\r\n"), "x y");  // NBSP, ideographic space, LS
  EXPECT_EQ(trim_unicode(" \t\n"), "");
  EXPECT_EQ(trim_unicode(""), "");
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // ZWSP is not White_Space
  // U+0085 is two bytes, C2 85, at both ends; trimming from the back must step to its C2 lead
  // byte.
  EXPECT_EQ(trim_unicode("\xC2\x85" "a\xC2\x85"), "a");
}

TEST(UnicodeSpace, Split) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_unicode_white_space("a  b\t\tc\r"), (V{"a", "b", "c"}));
  EXPECT_EQ(split_unicode_white_space("  "), V{});
  EXPECT_EQ(split_unicode_white_space("x\xE2\x80\x83y"), (V{"x", "y"}));  // EM SPACE
  EXPECT_EQ(split_unicode_white_space("\xC3\xA9t\xC3\xA9"), (V{"\xC3\xA9t\xC3\xA9"}));
}

}  // namespace
}  // namespace qm
