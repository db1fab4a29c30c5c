// The setup page in a real headless chromium: it renders, values stay text,
// and submitting the form saves the configuration and ends the wizard.
#include <filesystem>

#include "headless_chromium.h"
#include "runner_fixture.h"
#include "sidecar/tessivault-drive/config/config.h"
#include "sidecar/tessivault-drive/web/loopback_server.h"

namespace tessivault::testing {
namespace {

using SetupPageInBrowser = RunnerTest;

// The stored local_folder is markup that, if inserted into the page unescaped, would run a script
// setting window.injected and add a <b id="x"> element; the checks after loading look for both.
TEST_F(SetupPageInBrowser, RendersEscapesAndSubmits) {
  const std::string hostile = "\"><script>window.injected=1</script><b id=\"x\">";
  use_runners_config();
  // The fields are, in order, token, local_folder, mount_point and api_url, as the field list
  // checked below shows: an empty token leaves the password input blank, and the mount point's
  // quotes and ampersand test escaping inside an attribute value.
  Config before{"", hostile, "/mnt/'tv'&co", "http://127.0.0.1:9", {"/F/a"}};
  ASSERT_TRUE(before.save().ok());

  start_runner("setup");
  ASSERT_TRUE(wait_for_server()) << stderr_text();

  auto browser = HeadlessChromium::start(root_);
  ASSERT_TRUE(browser.ok()) << browser.error();
  auto& page = **browser;
  // Page.navigate only starts the load, so the page is polled until it is fully loaded and carries
  // the wizard's title.
  ASSERT_TRUE(page.call("Page.navigate", {{"url", "http://127.0.0.1:" + std::to_string(kMgmtPort) + "/"}}).ok());
  ASSERT_TRUE(page.wait_for("document.readyState === 'complete' && "
                           "document.title === 'Tessivault Drive Setup'"));

  // Everything is collected in one evaluation and returned as a JSON string, so a single parse
  // compares the page's structure, field values and escaping.
  auto shown = page.eval(R"(JSON.stringify({
      heading: document.querySelector('h1').textContent,
      fields: [...document.querySelectorAll('form input')].map(i => [i.name, i.type, i.value]),
      required: [...document.querySelectorAll('form input[required]')].map(i => i.name),
      tokenPlaceholder: document.querySelector('input[name=token]').placeholder,
      links: [...document.querySelectorAll('a')].map(a => [a.getAttribute('href'), a.textContent]),
      advancedOpen: document.querySelector('details').open,
      button: document.querySelector('button[type=submit]').textContent,
      action: document.querySelector('form').getAttribute('action'),
      injected: typeof window.injected,
      extraElements: document.querySelectorAll('script, #x').length,
    }))");
  ASSERT_TRUE(shown.ok()) << shown.error();
  auto got = nlohmann::json::parse(shown->get<std::string>());
  EXPECT_EQ(got["heading"], "Connect to your Tessivault");
  // Each input appears as [name, type, value]; the value must be the saved string exactly, so
  // escaping kept the text and added nothing around it.
  EXPECT_EQ(got["fields"], nlohmann::json::parse(R"([
      ["token", "password", ""],
      ["local_folder", "text", "\"><script>window.injected=1</script><b id=\"x\">"],
      ["mount_point", "text", "/mnt/'tv'&co"],
      ["api_url", "text", "http://127.0.0.1:9"]])"));
  EXPECT_EQ(got["required"], nlohmann::json::parse(R"(["token", "local_folder", "mount_point"])"));
  EXPECT_EQ(got["tokenPlaceholder"], "tvd_••••••••••••");
  // Both links are the saved api_url with "/settings" appended, so they follow the configured
  // server rather than a fixed host.
  EXPECT_EQ(got["links"], nlohmann::json::parse(R"([
      ["http://127.0.0.1:9/settings", "Quillmere → Settings → Drive"],
      ["http://127.0.0.1:9/settings", "Settings → Drive"]])"));
  EXPECT_EQ(got["advancedOpen"], false);
  EXPECT_EQ(got["button"], "Connect Drive");
  EXPECT_EQ(got["action"], "/save");
  // Both checks are needed: "undefined" shows the script never ran, and a count of zero shows no
  // element was created from the saved text.
  EXPECT_EQ(got["injected"], "undefined");
  EXPECT_EQ(got["extraElements"], 0);

  // Type the token as a user would, change the mount point, press the button.
  ASSERT_TRUE(page.eval("document.querySelector('input[name=token]').focus()").ok());
  // Input.insertText types into whatever element has focus, which is why the token input is
  // focused first.
  ASSERT_TRUE(page.call("Input.insertText", {{"text", "browser-token"}}).ok());
  ASSERT_TRUE(page.eval("document.querySelector('input[name=mount_point]').value = "
                        "'/mnt/from browser'; "
                        "document.querySelector('button[type=submit]').click(); true")
                  .ok());
  EXPECT_TRUE(page.wait_for("document.readyState === 'complete' && document.body && "
                           "document.body.innerText.includes('Tessivault Drive configured!')"))
      << stderr_text();

  // The wizard ends on its own with status 0 once the save is done.
  EXPECT_EQ(wait_for_exit(), std::optional<int>(0)) << stderr_text();
  auto after = load_config();
  ASSERT_TRUE(after.ok()) << after.error();
  // The expected config differs from the saved one only in the two edited fields, so every other
  // field, including the markup string, must round-trip unchanged.
  Config want = before;
  want.token = "browser-token";
  want.mount_point = "/mnt/from browser";
  EXPECT_EQ(*after, want);
}

}  // namespace
}  // namespace tessivault::testing
