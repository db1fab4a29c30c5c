#include "sidecar/tessivault-drive/web/setup_page.h"

#include <gtest/gtest.h>

#include <string>

namespace tessivault {
namespace {

// How often `needle` occurs in `text`.
int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// What the page does with a configuration: the form posts to /save, each
// setting fills its own field, the token is asked for and never shown, and
// the links lead to the configured web application. (The page's wording is
// the template's; the browser test reads the page as a user sees it.)
TEST(SetupPage, FillsTheFormFromTheConfiguration) {
  Config c;
  c.token = "secret-token";
  c.local_folder = "/home/u/Tessivault";
  c.mount_point = "/home/u/TessivaultDrive";
  c.api_url = "https://app.example";
  auto page = render_setup_page(c);
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(count(*page, "action=\"/save\""), 1);
  EXPECT_EQ(count(*page, "name=\"local_folder\" required value=\"/home/u/Tessivault\""), 1);
  EXPECT_EQ(count(*page, "name=\"mount_point\" required value=\"/home/u/TessivaultDrive\""), 1);
  EXPECT_EQ(count(*page, "name=\"api_url\" value=\"https://app.example\""), 1);
  EXPECT_EQ(count(*page, "href=\"https://app.example/settings\""), 2);
  EXPECT_EQ(count(*page, "type=\"password\""), 1);
  EXPECT_EQ(count(*page, "name=\"token\" required"), 1);
  EXPECT_EQ(page->find("secret-token"), std::string::npos) << "the token is never pre-filled";
  EXPECT_EQ(page->find("{{"), std::string::npos) << "a setting was left unfilled";
}

TEST(SetupPage, EscapesEveryValue) {
  Config c;
  c.local_folder = "\"><script>alert(1)</script>";
  c.mount_point = "a'b&c";
  c.api_url = "x\" onmouseover=\"alert(2)";
  auto page = render_setup_page(c);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->find("<script>"), std::string::npos);
  EXPECT_EQ(page->find("onmouseover=\""), std::string::npos);
  EXPECT_NE(page->find("value=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""),
            std::string::npos);
  EXPECT_NE(page->find("value=\"a&apos;b&amp;c\""), std::string::npos);
  EXPECT_NE(page->find("href=\"x&quot; onmouseover=&quot;alert(2)/settings\""),
            std::string::npos);
}

}  // namespace
}  // namespace tessivault
