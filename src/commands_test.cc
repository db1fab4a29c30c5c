/*
 * Exercises the command surface through a test application. It covers argument reading and its
 * exact rejection texts, rejection from asynchronous tasks, raw payloads, exact name matching,
 * which page origins may call, which event names emit accepts, and per-emitter event order.
 * Replies are checked for the reader's "invalid args" prefix to tell an argument rejection from
 * the command's own failure.
 */
#include "src/commands.h"

#include <gtest/gtest.h>

#include "src/testing/sandbox.h"
#include "src/testing/test_app.h"

namespace qm {
namespace {

// rfind at position 0 tests for the "invalid args" prefix; a command that read its arguments and
// then failed still counts as accepted.
bool rejected_by_reader(const TestReply& r) {
  return !r.ok && r.value.is_string() && r.value.get<std::string>().rfind("invalid args", 0) == 0;
}

struct ArgCase {
  const char* command;
  const char* args;  // JSON
  bool accepted;
  const char* message;  // expected rejection text when not accepted ("" to skip)
};

TEST(CommandSurface, ArgumentRules) {
  testing::Sandbox box;  // the settings commands below write "dev.json"
  TestApp t;
  // 65535 is the largest u16 and is accepted, while 65536, -1, 24.5 and "24" are each refused with
  // the reader's text. Acceptance means only that the arguments were read; the command may still
  // fail on the id "nope".
  const ArgCase cases[] = {
      {"pty_resize", R"({"sessionId":"nope","rows":65535,"cols":0})", true, ""},
      {"pty_resize", R"({"sessionId":"nope","rows":65536,"cols":80})", false,
       "invalid args `rows` for command `pty_resize`: invalid value: integer `65536`, expected u16"},
      {"pty_resize", R"({"sessionId":"nope","rows":-1,"cols":80})", false,
       "invalid args `rows` for command `pty_resize`: invalid value: integer `-1`, expected u16"},
      {"pty_resize", R"({"sessionId":"nope","rows":24.5,"cols":80})", false,
       "invalid args `rows` for command `pty_resize`: invalid type: floating point `24.5`, expected u16"},
      {"pty_resize", R"({"sessionId":"nope","rows":"24","cols":80})", false,
       "invalid args `rows` for command `pty_resize`: invalid type: string \"24\", expected u16"},
      {"pty_resize", R"({"sessionId":"nope","rows":1e1,"cols":80})", false, ""},
      {"pty_write", R"({"sessionId":"nope"})", false,
       "invalid args `data` for command `pty_write`: command pty_write missing required key data"},
      {"pty_write", R"({"sessionId":"nope","data":""})", true, ""},
      {"pty_write", R"({"sessionId":null,"data":""})", false,
       "invalid args `sessionId` for command `pty_write`: invalid type: null, expected a string"},
      {"ollama_set_models_path", R"({})", true, ""},
      {"ollama_set_models_path", R"({"path":null})", true, ""},
      {"ollama_set_models_path", R"({"path":5})", false,
       "invalid args `path` for command `ollama_set_models_path`: invalid type: integer `5`, expected a string"},
      {"git_commit_push", R"({})", false,
       "invalid args `path` for command `git_commit_push`: command git_commit_push missing required key path"},
      {"git_status", R"({"path":[1]})", false,
       "invalid args `path` for command `git_status`: invalid type: sequence, expected a string"},
      {"list_dir", R"({"path":{}})", false,
       "invalid args `path` for command `list_dir`: invalid type: map, expected a string"},
      {"pty_kill", R"({"sessionId":true})", false,
       "invalid args `sessionId` for command `pty_kill`: invalid type: boolean `true`, expected a string"},
      // Extra keys are ignored, also by commands without page arguments.
      {"pty_kill", R"({"sessionId":"nope","extra":1})", true, ""},
      {"ollama_status", R"({"anything":[1,2,3]})", true, ""},
      // Arguments that are not an object: every key is missing.
      {"ollama_delete", R"([1,2])", false,
       "invalid args `model` for command `ollama_delete`: command ollama_delete missing required key model"},
  };
  // Every call must get a reply. The message is compared only for refused cases with a non-empty
  // expected text, so the 1e1 case checks refusal alone.
  for (const auto& c : cases) {
    auto r = t.call(c.command, Json::parse(c.args));
    ASSERT_TRUE(r.has_value()) << c.command << " " << c.args;
    EXPECT_EQ(!rejected_by_reader(*r), c.accepted) << c.command << " " << c.args << " -> " << r->value;
    if (!c.accepted && c.message[0]) {
      EXPECT_EQ(r->value, c.message) << c.command << " " << c.args;
    }
  }
}

TEST(CommandSurface, AsynchronousRejectionStillArrivesFromItsTask) {
  TestApp t;
  // pty_create runs in a spawned task, so the missing workspacePath is found there and still
  // arrives as the reply.
  auto r = t.call("pty_create", Json{{"sessionId", "s"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value,
            "invalid args `workspacePath` for command `pty_create`: command pty_create missing required key "
            "workspacePath");
}

TEST(CommandSurface, RawPayloadRejectedAtFirstPageArgument) {
  TestApp t;
  // A raw byte payload has no keys, so the first page argument, sessionId, is the one reported.
  auto r = t.call_raw("pty_write", {1, 2, 3});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->value.get<std::string>().rfind("invalid args `sessionId` for command `pty_write`", 0), 0u)
      << r->value;
  // A command without page arguments runs normally.
  auto s = t.call_raw("ollama_status", {1});
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(rejected_by_reader(*s)) << s->value;
}

TEST(CommandSurface, NamesMatchByteForByte) {
  TestApp t;
  // Near misses by case, trailing space, dash, prefix and suffix, plus the empty name, must all
  // give "not found".
  for (const char* name : {"PTY_WRITE", "pty_write ", "pty-write", "pty_wri", "ollama_gpu_libs_installedX",
                           "x", "", "ollama_gpu_libs_installed_"}) {
    auto r = t.call(name, Json{{"sessionId", "a"}, {"data", ""}});
    ASSERT_TRUE(r.has_value()) << name;
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->value, std::string("command ") + name + " not found");
  }
}

TEST(CommandSurface, AccessRule) {
  TestApp t;
  const std::string origin = t.app().config().web_origin;
  struct {
    std::string url;
    bool trusted;
    bool allowed;
  } cases[] = {
      {origin + "/", true, true},
      {origin + "/deep/page?x=1#y", true, true},
      {origin + "/", false, false},  // a frame's call, without the page's proof
      {"http://127.0.0.1:1/", true, false},
      {"https://127.0.0.1:" + origin.substr(origin.rfind(':') + 1) + "/", true, false},
      {"quillmere://localhost/index.html", true, false},
      {"about:blank", true, false},
  };
  // A refusal is recognised only by its exact text, and any other reply counts as allowed. The
  // https case keeps the origin's port, so the scheme alone makes it differ.
  for (const auto& c : cases) {
    auto r = t.call_from(c.url, c.trusted, "ollama_get_models_path", Json::object());
    ASSERT_TRUE(r.has_value());
    const bool refused = !r->ok && r->value == "command ollama_get_models_path not allowed on this page";
    EXPECT_EQ(!refused, c.allowed) << c.url << " trusted=" << c.trusted;
  }
}

TEST(CommandSurface, EventNames) {
  TestApp t;
  // Accepted names hold letters and digits plus '-', '/', ':' and '_'; spaces, dots and the empty
  // name are refused below.
  EXPECT_TRUE(t.app().emit("pty_output_abc-1/2:3", "x").ok());
  EXPECT_TRUE(t.app().emit("store://change", nullptr).ok());
  EXPECT_TRUE(t.app().emit("pty_exit_\xC3\xA9\xE4\xB8\xAD\xD9\xA3", nullptr).ok());  // letters and digits of any script
  EXPECT_FALSE(t.app().emit("pty_output_a b", "x").ok());
  EXPECT_FALSE(t.app().emit("pty_output_a.b", "x").ok());
  EXPECT_FALSE(t.app().emit("", "x").ok());
  // Only the three accepted emits produce events, so exactly three are awaited.
  ASSERT_TRUE(t.wait_for_events([](const auto& e) { return e.size() == 3; }));
  EXPECT_EQ(t.events()[0].name, "pty_output_abc-1/2:3");
}

TEST(CommandSurface, EventsKeepEachEmittersOrder) {
  TestApp t;
  std::vector<std::thread> emitters;
  for (int e = 0; e < 4; ++e) {
    // Four threads each emit 200 numbered events under their own name, and the emitters may
    // interleave.
    emitters.emplace_back([&, e] {
      for (int i = 0; i < 200; ++i) (void)t.app().emit("ev" + std::to_string(e), i);
    });
  }
  for (auto& th : emitters) th.join();
  ASSERT_TRUE(t.wait_for_events([](const auto& e) { return e.size() == 800; }));
  int next[4] = {0, 0, 0, 0};
  for (const auto& ev : t.events()) {
    // The emitter index is the digit after "ev", which works while there are fewer than ten
    // emitters; each emitter's payloads must arrive as 0, 1, 2 and so on.
    const int e = ev.name[2] - '0';
    EXPECT_EQ(ev.payload.get<int>(), next[e]++);
  }
}

}  // namespace
}  // namespace qm
