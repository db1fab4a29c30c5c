/*
 * Checks quote_text against fixed escape cases and checks that every result parses as JSON, then
 * checks the exact status_line text before and after a token is set.
 */
#include "sidecar/tessivault-drive/web/status_line.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessivault {
namespace {

TEST(QuoteText, EscapesLikeAJsonString) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"T:", R"("T:")"},
      {R"(C:\Users\a "b")", R"("C:\\Users\\a \"b\"")"},
      {"a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
      {std::string("x\x01y\x1f", 4), R"("x\u0001y\u001f")"},
      {"/home/zoë/Tessivault ✅", "\"/home/zoë/Tessivault ✅\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
      {std::string("a\0b\x7f", 4), "\"a\\u0000b\x7f\""},  // DEL is no control character to JSON
  };
  for (const auto& [in, want] : cases) {
    std::string got = quote_text(in);
    EXPECT_EQ(got, want) << in;
    // Each output also goes through nlohmann's JSON parser, so a case whose expectation was itself
    // wrong still fails if the text is not valid JSON.
    EXPECT_TRUE(nlohmann::json::accept(got)) << got;
  }
}

TEST(StatusLine, FormsTheLine) {
  Config c;
  c.mount_point = "T:";
  c.local_folder = "/home/u/Tessivault";
  EXPECT_EQ(status_line(c),
            R"({"status":"running","mount":"T:","local":"/home/u/Tessivault","configured":false})");
  // The test expects a set token to flip "configured" to true; the quote in the folder shows the
  // escaping inside the line.
  c.token = "tok";
  c.local_folder = "a\"b";
  EXPECT_EQ(status_line(c),
            R"({"status":"running","mount":"T:","local":"a\"b","configured":true})");
}

}  // namespace
}  // namespace tessivault
