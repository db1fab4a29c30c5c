#include "sidecar/tessivault-drive/web/setup_page.h"

#include <gtest/gtest.h>

#include "sidecar/tessivault-drive/web/setup_html.h"

namespace tessivault {
namespace {

// Offsets of `needles` in `text`, in order; fails when one is missing or out
// of order.
void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
  size_t at = 0;
  for (const auto& n : needles) {
    size_t found = text.find(n, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << n;
    at = found + n.size();
  }
}

TEST(SetupPage, RendersTheFormWithTheConfiguration) {
  Config c;
  c.token = "secret-token";
  c.local_folder = "/home/u/Tessivault";
  c.mount_point = "/home/u/TessivaultDrive";
  c.api_url = "https://app.example";
  auto page = render_setup_page(c);
  ASSERT_TRUE(page.ok()) << page.error();
  expect_in_order(*page, {
      "<title>Tessivault Drive Setup</title>",
      "Tessivault Drive", "Setup Wizard", "Connect to your Tessivault",
      "href=\"https://app.example/settings\" target=\"_blank\"", "Quillmere → Settings → Drive",
      "action=\"/save\"",
      "Drive Token", "type=\"password\"", "name=\"token\" required autocomplete=\"off\"",
      "placeholder=\"tvd_••••••••••••\"", "Generate yours at",
      "href=\"https://app.example/settings\"", "Settings → Drive",
      "Local sync folder", "name=\"local_folder\" required value=\"/home/u/Tessivault\"",
      "Drive letter / mount path",
      "name=\"mount_point\" required value=\"/home/u/TessivaultDrive\"",
      "T: on Windows, /Volumes/Tessivault on Mac.",
      "<hr>", "<details>", "<summary>Advanced</summary>", "API URL",
      "name=\"api_url\" value=\"https://app.example\"",
      "Connect Drive",
  });
  EXPECT_EQ(page->find("secret-token"), std::string::npos) << "the token is never pre-filled";
  EXPECT_NE(page->find("name=\"viewport\""), std::string::npos);
  EXPECT_NE(page->find("max-width: 480px"), std::string::npos);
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

TEST(SetupPage, TemplateUsesTheThreeKeys) {
  std::string t(kSetupHtml);
  auto count = [&](const std::string& key) {
    int n = 0;
    for (size_t at = t.find(key); at != std::string::npos; at = t.find(key, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("{{LocalFolder}}"), 1);
  EXPECT_EQ(count("{{MountPoint}}"), 1);
  EXPECT_EQ(count("{{APIURL}}"), 3);
  EXPECT_EQ(count("{{"), 5);
}

TEST(SuccessPage, SaysTheDriveIsConfigured) {
  std::string page(kSuccessPage);
  expect_in_order(page, {"font-family: sans-serif; padding: 2rem",
                       "<h2>✅ Tessivault Drive configured!</h2>",
                       "<p>You can close this tab. The drive will mount in a moment.</p>"});
}

}  // namespace
}  // namespace tessivault
