/*
 * Table test of is_plain_file_name: names with dots, spaces or a leading dash pass, and every
 * refused form fails.
 */
#include "sidecar/tessivault-drive/file_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivault {
namespace {

TEST(PlainFileNameTest, Table) {
  for (std::string ok : {"abc", "a.b", "...", "a b", "-x"}) EXPECT_TRUE(is_plain_file_name(ok)) << ok;
  // The explicit length 3 keeps the NUL byte inside the name.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "c:x", std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace tessivault
