// The command bridge and window with the real program under Xvfb.
#include <gtest/gtest.h>

#include <unistd.h>

#include "common/process.h"
#include "tests/support/desktop_app.h"

namespace qm::testing {
namespace {

std::unique_ptr<DesktopApp> start_app() {
  auto app = DesktopApp::start();
  if (!app.ok()) ADD_FAILURE() << app.error();
  return app.ok() ? std::move(app).value() : nullptr;
}

TEST(DesktopE2E, WindowIsMainTitledCentredAndSized) {
  auto app = start_app();
  ASSERT_TRUE(app);
  auto r = run_process("xdotool", {"search", "--name", "^Quillmere$", "getwindowgeometry", "%@"},
                       {{"DISPLAY", app->display()}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(r->out.find("Geometry: 1440x900"), std::string::npos) << r->out;
  // Centred on the 1920x1080 screen.
  EXPECT_NE(r->out.find("Position: 240,90"), std::string::npos) << r->out;
  // The page is the application origin's, not the placeholder.
  auto href = app->eval("return location.href;");
  ASSERT_TRUE(href.ok()) << href.error();
  EXPECT_EQ(*href, app->origin() + "/");
}

TEST(DesktopE2E, CommandsAnswerThroughTheBridge) {
  auto app = start_app();
  ASSERT_TRUE(app);
  // Unknown names are refused by the bridge.
  auto nf = app->invoke("pty-write", {{"sessionId", "a"}, {"data", "x"}});
  ASSERT_FALSE(nf.ok());
  EXPECT_EQ(nf.error(), "command pty-write not found");
  // A synchronous command's argument rejection.
  auto sync = app->invoke("pty_resize", {{"sessionId", "a"}, {"rows", 65536}, {"cols", 1}});
  ASSERT_FALSE(sync.ok());
  EXPECT_EQ(sync.error(), "invalid args `rows` for command `pty_resize`: invalid value: integer `65536`, expected u16");
  // An asynchronous command's rejection comes from its task.
  auto async = app->invoke("git_commit_push", Json::object());
  ASSERT_FALSE(async.ok());
  EXPECT_EQ(async.error(),
            "invalid args `path` for command `git_commit_push`: command git_commit_push missing required key path");
  // A raw byte payload is refused at the first page argument.
  auto raw = app->eval("return await window.quillmere.invoke('pty_write', new Uint8Array([1,2,3]));");
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().rfind("invalid args `sessionId` for command `pty_write`", 0), 0u) << raw.error();
  // Several calls in flight at once each get their own reply.
  auto many = app->eval(R"JS(
    const names = ['a_b', 'c_d', 'e_f', 'g_h'];
    const out = await Promise.all(names.map((n) => window.quillmere.invoke(n).catch((e) => e)));
    return out;)JS");
  ASSERT_TRUE(many.ok()) << many.error();
  EXPECT_EQ(*many, Json::parse(R"(["command a_b not found","command c_d not found","command e_f not found","command g_h not found"])"));
}

TEST(DesktopE2E, OtherOriginsAndFramesAreRefused) {
  auto app = start_app();
  ASSERT_TRUE(app);
  // A frame of another origin inside the application page.
  auto frame = app->eval(R"JS(
    const got = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data), { once: true }));
    const f = document.createElement('iframe');
    f.src = )JS" + Json(app->other_origin() + "/frame").dump() + R"JS(;
    document.body.appendChild(f);
    return await got;)JS");
  ASSERT_TRUE(frame.ok()) << frame.error();
  const std::string refused = "command ollama_get_models_path not allowed on this page";
  EXPECT_EQ((*frame)["invoke"], (Json{{"ok", false}, {"value", refused}})) << frame->dump();
  // Posting to the native handler directly does not get past the rule either.
  ASSERT_TRUE((*frame)["forged"]["ok"].get<bool>()) << frame->dump();
  EXPECT_EQ(Json::parse((*frame)["forged"]["value"].get<std::string>()),
            (Json{{"ok", false}, {"value", refused}}));

  // The same page served from another loopback origin (another port).
  ASSERT_TRUE(app->navigate(app->other_origin() + "/").ok());
  auto other = app->invoke("ollama_get_models_path");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), refused);
  auto forged = app->eval(R"JS(
    return await window.webkit.messageHandlers.quillmere.postMessage(
        JSON.stringify({ cmd: 'ollama_get_models_path', args: {} }));)JS");
  ASSERT_TRUE(forged.ok()) << forged.error();
  EXPECT_EQ(Json::parse(forged->get<std::string>()), (Json{{"ok", false}, {"value", refused}}));

  // Back at the application origin, calls go through again.
  ASSERT_TRUE(app->navigate(app->origin() + "/").ok());
  auto back = app->invoke("no_such_command");
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error(), "command no_such_command not found");
}

TEST(DesktopE2E, StartUpFailureExits101WithAMessage) {
  // No display: building the application fails before any window exists.
  SpawnOptions o;
  o.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"GDK_BACKEND", "x11"}};
  o.in = Stdio::kNull;
  o.err = Stdio::kPipe;
  auto child = spawn_process(QM_TEST_APP_BINARY, {}, o);
  ASSERT_TRUE(child.ok()) << child.error();
  UniqueFd err = child->take_stderr();
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(err.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code(), 101);
  EXPECT_NE(text.find("error while running the application: failed to initialise GTK"), std::string::npos) << text;
}

}  // namespace
}  // namespace qm::testing
