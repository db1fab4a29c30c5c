#include "common/lossy_utf8.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

const std::string R = "\xEF\xBF\xBD";

struct Case {
  std::string in, out;
};

TEST(LossyUtf8, Table) {
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC3", R},                                   // truncated at the end
      {"\xE2\x82", R},                               // one maximal prefix, one U+FFFD
      {"\xE2\x82" "A", R + "A"},                     // the breaking byte is kept
      {"\xF0\x9F\x98", R},
      {"\xC0\xAF", R + R},                           // overlong lead cannot start a sequence
      {"\xED\xA0\x80", R + R + R},                   // surrogate: ED then A0 is out of range
      {"\xF4\x90\x80\x80", R + R + R + R},           // above U+10FFFF
      {"\x80\x80", R + R},                           // lone continuation bytes
      {"\xE0\x80\xAF", R + R + R},
      {"\xF1\x80\x80\xE1\x80\xC2", R + R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
  }
}

// Long ASCII runs are checked a word at a time: a character or a bad byte
// at every position of a word, and at its end, is still found.
TEST(LossyUtf8, AsciiRunsAroundEveryPosition) {
  for (size_t at = 0; at <= 17; ++at) {
    const std::string before(at, 'a'), after(17 - at, 'b');
    EXPECT_EQ(lossy_utf8(before + "\xFF" + after), before + R + after) << at;
    EXPECT_EQ(lossy_utf8(before + "\xE2\x82" + after), before + R + after) << at;
    EXPECT_EQ(lossy_utf8(before + "\xE2\x82\xAC" + after), before + "\xE2\x82\xAC" + after) << at;
    EXPECT_FALSE(is_valid_utf8(before + "\xFF" + after)) << at;
    EXPECT_TRUE(is_valid_utf8(before + "\xE2\x82\xAC" + after)) << at;
  }
}

TEST(LossyUtf8, ValidityCheck) {
  EXPECT_TRUE(is_valid_utf8("\xE2\x82\xAC"));
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
}

}  // namespace
}  // namespace qm
