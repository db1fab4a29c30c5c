/*
 * Runs the pull command end to end against a fake program whose output for each model is scripted
 * with fake_.put under "pull-<model>.out". Each test starts a pull, waits for that model's done
 * event, then filters the recorded events down to that model and checks their names, payloads and
 * order. The cases cover every kind of output line, model text passed through unchanged, two pulls
 * running at once, and failures at spawn or argument checking.
 */
#include "src/pull.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "src/testing/fake_ollama.h"
#include "src/testing/sandbox.h"
#include "src/testing/test_app.h"

namespace qm {
namespace {

using testing::eventually;
using testing::FakeOllama;
using testing::Sandbox;

// The events of the pull of `model`, in delivery order.
std::vector<TestEvent> events_of(const std::vector<TestEvent>& all, const std::string& model) {
  // Progress events name the model in their "model" member, but the done event's payload is the
  // model name itself, so each kind is matched its own way; the input order is kept.
  std::vector<TestEvent> mine;
  for (const auto& e : all) {
    if ((e.name == "ollama_pull_progress" && e.payload["model"] == model) ||
        (e.name == "ollama_pull_done" && e.payload == model)) {
      mine.push_back(e);
    }
  }
  return mine;
}

bool done(const std::vector<TestEvent>& all, const std::string& model) {
  for (const auto& e : all) {
    if (e.name == "ollama_pull_done" && e.payload == model) return true;
  }
  return false;
}

class PullTest : public ::testing::Test {
 protected:
  // Pulls `model` and answers its events once its done event has arrived.
  std::vector<TestEvent> pull(const std::string& model) {
    // The reply only shows that the pull started. Events are filtered once the done event arrives,
    // or after the wait fails, which the EXPECT records.
    auto r = t_.call("ollama_pull", {{"model", model}});
    EXPECT_TRUE(r && r->ok) << (r ? r->value.dump() : "no reply");
    EXPECT_TRUE(t_.wait_for_events([&](const auto& e) { return done(e, model); }));
    return events_of(t_.events(), model);
  }

  Sandbox box_;
  TestApp t_;
  FakeOllama fake_{box_};
};

TEST_F(PullTest, ProgressLines) {
  // 9000 bytes is longer than the reader's 8192-byte buffer, so this line spans several reads and
  // must still come back as one status.
  const std::string long_status(9000, 'x');
  // Lines of any shape are read in time linear in their size.
  std::string wide = R"({"status":"wide")";
  for (int i = 0; i < 150000; ++i) wide += ",\"k" + std::to_string(i) + "\":0";
  wide += R"(,"total":7})";
  // The wide line's 150000 members and the deep line's 100000 brackets are read past, because only
  // the outermost members are used: the events are ("wide", 0, 7) and ("deep", 2, 0).
  const std::string deep = R"({"status":"deep","x":)" + std::string(100000, '[') + std::string(100000, ']') +
                           R"(,"completed":2})";
  // No event comes from the empty line, the plain text, two values on one line, the 0xFF byte or
  // the leading byte-order mark. Members of the wrong form count as empty or 0: status 7, -1, 1.5,
  // 1e3, "10", 2.0, -0, and 18446744073709551616, which is one past the largest 64-bit value. The
  // value 18446744073709551615 itself is kept. An array or null still gives an event, with every
  // member empty.
  const std::string out = std::string() + wide + "\n" + deep + "\n" +
                          R"({"status":"pulling manifest","completed":5,"total":10})" "\n"
                          R"({"status":"only status"})" "\n"
                          R"({"status":7,"completed":-1,"total":1.5})" "\n"
                          R"({"completed":1e3,"total":"10"})" "\n"
                          R"({"completed":18446744073709551615,"total":18446744073709551616})" "\n"
                          R"({"completed":2.0,"total":-0})" "\n"
                          "[1,2]\n"
                          "null\n"
                          "\n"
                          "plain text\n"
                          R"({"a":1} {"b":2})" "\n"
                          "{\"status\":\"bad \xFF byte\"}\n"
                          "\xEF\xBB\xBF{\"status\":\"byte order mark\"}\n"
                          R"({"status":")" + long_status + R"("})" "\n"
                          R"({"status":"crlf","total":4})" "\r\n"
                          " \t{\"status\":\"padded\"} \r\n"
                          R"({"status":"last line","completed":3})";
  fake_.put("pull-llama3:8b.out", out);
  auto events = pull("llama3:8b");
  // Members are built in progress_of's order. Payloads are compared through dump(), so any other
  // order fails.
  auto progress = [](const char* status, uint64_t completed, uint64_t total) {
    return Json{{"model", "llama3:8b"}, {"status", status}, {"completed", completed}, {"total", total}};
  };
  // The crlf line loses its carriage return, the padded line is accepted with blanks around its
  // value, and the last line counts even without a line feed.
  const std::vector<Json> expected = {
      progress("wide", 0, 7),
      progress("deep", 2, 0),
      progress("pulling manifest", 5, 10),
      progress("only status", 0, 0),
      progress("", 0, 0),
      progress("", 0, 0),
      progress("", 18446744073709551615ull, 0),
      progress("", 0, 0),
      progress("", 0, 0),  // an array
      progress("", 0, 0),  // null
      progress(long_status.c_str(), 0, 0),
      progress("crlf", 0, 4),
      progress("padded", 0, 0),
      progress("last line", 3, 0),
  };
  // The extra event is the done event, which must come last.
  ASSERT_EQ(events.size(), expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i].name, "ollama_pull_progress") << i;
    // Members in their documented order.
    EXPECT_EQ(events[i].payload.dump(), expected[i].dump()) << i;
  }
  EXPECT_EQ(events.back().name, "ollama_pull_done");
  EXPECT_EQ(events.back().payload.dump(), R"("llama3:8b")");
}

// Nothing is scripted for "absent", so the reader meets the end of output at once and only the
// done event is emitted.
TEST_F(PullTest, NoOutputGivesOnlyTheDoneEvent) {
  auto events = pull("absent");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "ollama_pull_done");
}

// The spaces, semicolon and $(x) must reach the pull and its event unchanged. The fake's
// "env.pull" record must hold the models folder saved just before.
TEST_F(PullTest, ModelTextIsPassedUnchangedWithTheModelsFolder) {
  ASSERT_TRUE(t_.call("ollama_set_models_path", {{"path", "/models"}})->ok);
  const std::string model = " my model; $(x) ";
  fake_.put("pull-" + model + ".out", "{\"status\":\"s\"}\n");
  auto events = pull(model);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["model"], model);
  EXPECT_EQ(fake_.get("env.pull"), "/models");
}

// Both commands answer before their pulls end, so both readers run at once. Each model still gets
// its five events in order, then its own done event. For "slow-a", model[5] is 'a', so event i
// must have status "a<i>".
TEST_F(PullTest, TwoPullsAtOnceEachEndWithTheirOwnDone) {
  std::string a, b;
  for (int i = 0; i < 5; ++i) {
    a += "{\"status\":\"a" + std::to_string(i) + "\"}\n";
    b += "{\"status\":\"b" + std::to_string(i) + "\"}\n";
  }
  fake_.put("pull-slow-a.out", a);
  fake_.put("pull-slow-b.out", b);
  ASSERT_TRUE(t_.call("ollama_pull", {{"model", "slow-a"}})->ok);
  ASSERT_TRUE(t_.call("ollama_pull", {{"model", "slow-b"}})->ok);
  ASSERT_TRUE(t_.wait_for_events([](const auto& e) { return done(e, "slow-a") && done(e, "slow-b"); }));
  for (const char* model : {"slow-a", "slow-b"}) {
    auto events = events_of(t_.events(), model);
    ASSERT_EQ(events.size(), 6u) << model;
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(events[i].payload["status"], std::string(1, model[5]) + std::to_string(i));
    }
    EXPECT_EQ(events[5].name, "ollama_pull_done");
  }
}

// A folder passes the lookup, which only checks that something exists, but it cannot be run, so
// spawning fails with errno 13. A call missing "model" is refused during argument checking.
// Neither call emits any event.
TEST_F(PullTest, StartFailures) {
  std::filesystem::remove(box_.bin() / "ollama");
  std::filesystem::create_directories(box_.bin() / "ollama");  // found, but cannot be run
  auto r = t_.call("ollama_pull", {{"model", "m"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->value, "failed to spawn ollama pull: Permission denied (os error 13)");
  auto missing = t_.call("ollama_pull", Json::object());
  EXPECT_EQ(missing->value, "invalid args `model` for command `ollama_pull`: command ollama_pull missing required key model");
  EXPECT_TRUE(t_.events().empty());
}

}  // namespace
}  // namespace qm
