// Events from the native side reach the application page through the real
// window, in order, and only the application page.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/claude_on_path.h"
#include "tests/support/desktop_app.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

TEST(DesktopE2E, SettingChangeEventReachesThePage) {
  auto app = DesktopApp::start();
  ASSERT_TRUE(app.ok()) << app.error();
  auto& a = **app;
  ASSERT_TRUE(a.record("store://change").ok());
  auto r = a.invoke("ollama_set_models_path", {{"path", "/models/here"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, nullptr);
  ASSERT_TRUE(a.wait_for_events([](const auto& e) { return !e.empty(); }));
  const auto ev = a.events()[0];
  EXPECT_EQ(ev.name, "store://change");
  EXPECT_EQ(ev.payload["key"], "ollama_models_path");
  EXPECT_EQ(ev.payload["value"], "/models/here");
  auto back = a.invoke("ollama_get_models_path");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, "/models/here");
}

TEST(DesktopE2E, SettingsCommandsThroughThePage) {
  auto app = DesktopApp::start();
  ASSERT_TRUE(app.ok()) << app.error();
  auto& a = **app;
  auto first = a.invoke("get_dev_config");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->dump(), R"({"workspace_path":null})");
  // The config is given as a one-element array: the struct's single member, workspace_path, by
  // position. The space in the path checks that it is kept as given.
  auto set = a.invoke("set_dev_config", {{"config", Json::array({"/work space"})}});
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(*set, nullptr);
  auto got = a.invoke("get_dev_config");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->dump(), R"({"workspace_path":"/work space"})");
  // An empty array has no element for workspace_path, so the command is refused with a length
  // error. The refusal does not change the value stored before it.
  auto rejected = a.invoke("set_dev_config", {{"config", Json::array()}});
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error(),
            "invalid args `config` for command `set_dev_config`: invalid length 0, expected struct DevConfig with 1 "
            "element");
  // An empty path is stored and read back as an empty string, not as null.
  ASSERT_TRUE(a.invoke("ollama_set_models_path", {{"path", ""}}).ok());
  auto models = a.invoke("ollama_get_models_path");
  ASSERT_TRUE(models.ok()) << models.error();
  EXPECT_EQ(*models, "");
  // The settings file on disk holds both members.
  std::ifstream f(fs::path(a.home()) / ".local/share/com.quillmere.desktop/dev.json");
  // Parsing with no callback and exceptions off yields a discarded value for a missing or
  // malformed file. The checks below then fail instead of the test throwing.
  const Json stored = Json::parse(f, nullptr, false);
  EXPECT_EQ(stored["dev_config"].dump(), R"({"workspace_path":"/work space"})");
  EXPECT_EQ(stored["ollama_models_path"], "");
}

// A stand-in `claude` that prints numbered lines and echoes what it reads.
constexpr const char* kClaude = R"SH(#!/bin/sh
i=0
while [ $i -lt 50 ]; do echo "line $i"; i=$((i+1)); done
while IFS= read -r l; do echo "got:$l"; done
)SH";

TEST(DesktopE2E, TerminalOutputStreamsToThePageInOrder) {
  ClaudeOnPath claude(kClaude);
  auto app = DesktopApp::start(claude.options());
  ASSERT_TRUE(app.ok()) << app.error();
  auto& a = **app;
  ASSERT_TRUE(a.record("pty_output_s1").ok());
  ASSERT_TRUE(a.record("pty_exit_s1").ok());
  auto created = a.invoke("pty_create", {{"sessionId", "s1"}, {"workspacePath", a.home()}});
  ASSERT_TRUE(created.ok()) << created.error();
  // Joins the string payloads of the session's output events in arrival order. Other recorded
  // events, such as the exit, are skipped.
  auto text = [](const std::vector<PageEvent>& events) {
    std::string all;
    for (const auto& e : events)
      if (e.name == "pty_output_s1") all += e.payload.get<std::string>();
    return all;
  };
  ASSERT_TRUE(a.wait_for_events([&](const auto& e) { return text(e).find("line 49") != std::string::npos; }));
  const std::string out = text(a.events());
  size_t at = 0;
  for (int i = 0; i < 50; ++i) {
    const size_t next = out.find("line " + std::to_string(i) + "\r\n", at);
    ASSERT_NE(next, std::string::npos) << "line " << i << " missing or out of order";
    at = next;
  }
  // The written line goes to the script's read loop, which answers "got:hello".
  ASSERT_TRUE(a.invoke("pty_write", {{"sessionId", "s1"}, {"data", "hello\n"}}).ok());
  ASSERT_TRUE(a.wait_for_events([&](const auto& e) { return text(e).find("got:hello") != std::string::npos; }));
  ASSERT_TRUE(a.invoke("pty_kill", {{"sessionId", "s1"}}).ok());
  // The test waits until the exit is the newest event. The count below then shows that exactly one
  // exit event arrived.
  ASSERT_TRUE(a.wait_for_events([](const auto& e) { return !e.empty() && e.back().name == "pty_exit_s1"; }));
  int exits = 0;
  for (const auto& e : a.events()) exits += e.name == "pty_exit_s1";
  EXPECT_EQ(exits, 1);
}

TEST(DesktopE2E, PagesAtOtherOriginsHearNoEvents) {
  // A session whose program prints without pause, so events keep coming
  // while the window shows another origin's page.
  ClaudeOnPath claude("#!/bin/sh\nwhile :; do echo tick; sleep 0.02; done\n");
  auto app = DesktopApp::start(claude.options());
  ASSERT_TRUE(app.ok()) << app.error();
  auto& a = **app;
  ASSERT_TRUE(a.record("pty_output_t").ok());
  ASSERT_TRUE(a.invoke("pty_create", {{"sessionId", "t"}, {"workspacePath", a.home()}}).ok());
  // Three output events show the session is printing before the window leaves the application
  // origin.
  ASSERT_TRUE(a.wait_for_events([](const auto& e) { return e.size() >= 3; }));

  ASSERT_TRUE(a.navigate(a.other_origin() + "/").ok());
  // The ticking program prints every 0.02 seconds, so a listener that could hear would count many
  // events in 500 ms.
  auto heard = a.eval(R"JS(
    let heard = 0;
    window.quillmere.listen('pty_output_t', () => { heard++; });
    await new Promise((r) => setTimeout(r, 500));
    return heard;)JS");
  ASSERT_TRUE(heard.ok()) << heard.error();
  EXPECT_EQ(*heard, 0);

  // Back at the application origin the same session is heard again.
  ASSERT_TRUE(a.navigate(a.origin() + "/").ok());
  auto again = a.eval(R"JS(
    let heard = 0;
    window.quillmere.listen('pty_output_t', () => { heard++; });
    await new Promise((r) => setTimeout(r, 500));
    return heard;)JS");
  ASSERT_TRUE(again.ok()) << again.error();
  // After returning to the application origin, the same still-running session is heard again.
  EXPECT_GT(again->get<int>(), 0);
  // The session's program loops forever, so it is killed.
  ASSERT_TRUE(a.invoke("pty_kill", {{"sessionId", "t"}}).ok());
}

}  // namespace
}  // namespace qm::testing
