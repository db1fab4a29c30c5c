// The access rule and the reading of page messages, against hostile pages,
// with the real program under Xvfb.
#include <gtest/gtest.h>

#include "tests/support/desktop_app.h"

namespace qm::testing {
namespace {

std::string refused(const std::string& command) { return "command " + command + " not allowed on this page"; }

// Posts `message_js` (an expression giving the message text) straight to the
// native message handler, as any page or frame can, and gives the reply.
Result<Json> post_raw(DesktopApp& app, const std::string& message_js) {
  auto r = app.eval("const text = " + message_js +
                        ";\nreturn JSON.parse(await window.webkit.messageHandlers.quillmere.postMessage(text));",
                    std::chrono::seconds(30));
  return r;
}

// `[[[...1...]]]`, `levels` deep, as page code.
std::string nested_js(int levels) {
  return "'['.repeat(" + std::to_string(levels) + ") + '1' + ']'.repeat(" + std::to_string(levels) + ")";
}

TEST(DesktopE2E, DeeplyNestedMessagesNeitherCrashNorPass) {
  auto started = DesktopApp::start();
  ASSERT_TRUE(started.ok()) << started.error();
  auto& app = **started;

  // Forged straight to the handler, 100,000 levels deep: the caller has no
  // proof, so the access rule refuses the call; nothing of the arguments is
  // copied first.
  auto forged = post_raw(app, "'{\"cmd\":\"git_status\",\"args\":{\"path\":' + " + nested_js(100000) + " + '}}'");
  ASSERT_TRUE(forged.ok()) << forged.error();
  EXPECT_EQ(*forged, (Json{{"ok", false}, {"value", refused("git_status")}}));

  // The same from a page of another origin.
  ASSERT_TRUE(app.navigate(app.other_origin() + "/").ok());
  auto foreign = post_raw(app, "'{\"cmd\":\"pty_write\",\"args\":' + " + nested_js(100000) + " + '}'");
  ASSERT_TRUE(foreign.ok()) << foreign.error();
  EXPECT_EQ(*foreign, (Json{{"ok", false}, {"value", refused("pty_write")}}));
  ASSERT_TRUE(app.navigate(app.origin() + "/").ok());

  // Through the application page's own bridge (as deep as the page's JSON
  // writer goes): the bridge refuses the argument, whatever the command.
  struct Case {
    const char* command;
    const char* key;
  } cases[] = {{"git_status", "path"}, {"ollama_get_models_path", "junk"}, {"pty_resize", "cols"}};
  for (const auto& c : cases) {
    auto r = app.eval("let v = 1; for (let i = 0; i < 30000; i++) v = { a: v };\n"
                      "return await window.quillmere.invoke(" + Json(c.command).dump() +
                      ", { sessionId: 's', rows: 1, " + c.key + ": v });");
    ASSERT_FALSE(r.ok()) << c.command;
    EXPECT_EQ(r.error(), std::string("invalid args `") + c.key + "` for command `" + c.command +
                             "`: recursion limit exceeded");
  }
  // Nesting within the bound is read as before.
  auto shallow = app.eval("let v = 'x'; for (let i = 0; i < 100; i++) v = [v];\n"
                          "return await window.quillmere.invoke('git_status', { path: v });");
  ASSERT_FALSE(shallow.ok());
  EXPECT_EQ(shallow.error(), "invalid args `path` for command `git_status`: invalid type: sequence, expected a string");

  // The program is still there and answers the application page.
  EXPECT_FALSE(app.wait_exit(std::chrono::milliseconds(0)).has_value());
  auto after = app.invoke("ollama_get_models_path");
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(*after, nullptr);
}

TEST(DesktopE2E, AccessFollowsThePageHoweverItCameBack) {
  auto started = DesktopApp::start();
  ASSERT_TRUE(started.ok()) << started.error();
  auto& app = **started;
  const std::string command = "ollama_get_models_path";
  auto allowed = [&](const std::string& where) {
    auto r = app.invoke(command);
    EXPECT_TRUE(r.ok()) << where << ": " << r.error();
  };
  auto refused_here = [&](const std::string& where) {
    auto r = app.invoke(command);
    ASSERT_FALSE(r.ok()) << where;
    EXPECT_EQ(r.error(), refused(command)) << where;
  };
  allowed("first load");
  ASSERT_TRUE(app.navigate(app.other_origin() + "/").ok());
  refused_here("another site");
  // The other site sends the window back to the application page.
  ASSERT_TRUE(app.navigate_by("history.back();", app.origin() + "/").ok());
  allowed("back");
  ASSERT_TRUE(app.navigate_by("history.forward();", app.other_origin() + "/").ok());
  refused_here("forward to the other site");
  ASSERT_TRUE(app.navigate_by("location.reload();", app.other_origin() + "/").ok());
  refused_here("the other site reloaded");
  ASSERT_TRUE(app.navigate_by("history.back();", app.origin() + "/").ok());
  allowed("back again");
  ASSERT_TRUE(app.navigate_by("location.reload();", app.origin() + "/").ok());
  allowed("reload");
}

}  // namespace
}  // namespace qm::testing
