#include "framework/bridge_message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "common/testing/json_shapes.h"

namespace qm {
namespace {

using testing::nested_growing;
using testing::wide_object;

std::string nested(int levels) { return testing::nested_array(levels); }

// A message read whole: its envelope, then its arguments.
struct Read {
  BridgeEnvelope envelope;
  std::variant<Json, RawPayload> body;
};
Result<Read> read_message(std::string_view text) {
  QM_ASSIGN_OR_RETURN(auto envelope, read_bridge_envelope(text));
  return Read{std::move(envelope), read_bridge_args(text)};
}

std::optional<std::string> too_deep(const Read& m) {
  Invoke call;
  call.command = m.envelope.command;
  call.body = m.body;
  return too_deep_argument(call);
}

TEST(BridgeMessage, ReadsTheBridgeScriptsForms) {
  auto m = read_message(R"({"cmd":"git_status","token":"t0","args":{"path":"/w","n":[1,{"a":2}]}})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->envelope.command, "git_status");
  EXPECT_EQ(m->envelope.token, "t0");
  EXPECT_EQ(std::get<Json>(m->body), Json::parse(R"({"path":"/w","n":[1,{"a":2}]})"));
  EXPECT_EQ(too_deep(*m), std::nullopt);

  auto bare = read_message(R"({"cmd":"x"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->envelope.token, std::nullopt);
  EXPECT_EQ(std::get<Json>(bare->body), Json::object());

  auto raw = read_message(R"({"cmd":"x","token":5,"raw":[1,2,255]})");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->envelope.token, std::nullopt);
  EXPECT_EQ(std::get<RawPayload>(raw->body), (RawPayload{1, 2, 255}));

  // A repeated member counts with its last value, as in an object.
  auto twice = read_message(R"({"cmd":"a","token":"t","args":{"k":1},"cmd":"b","token":[],"args":{"k":2}})");
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->envelope.command, "b");
  EXPECT_EQ(twice->envelope.token, std::nullopt);
  EXPECT_EQ(std::get<Json>(twice->body), Json::parse(R"({"k":2})"));
  // Members of the arguments named like the envelope's are arguments.
  auto inner = read_message(R"({"args":{"cmd":"y","token":"t"},"cmd":"x"})");
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->envelope.command, "x");
  EXPECT_EQ(inner->envelope.token, std::nullopt);
}

TEST(BridgeMessage, RefusesWhatIsNotACall) {
  for (const char* text : {"", "not json", "[]", "\"cmd\"", R"({"args":{}})", R"({"cmd":7})", R"({"cmd":"x",)",
                           R"({"cmd":"x","cmd":null})", R"({"cmd":"x"} {})", R"({"a":{"cmd":"x"}})",
                           "{\"cmd\":\"x\",\"args\":[[[[" /* cut short */}) {
    auto m = read_bridge_envelope(text);
    ASSERT_FALSE(m.ok()) << text;
    EXPECT_EQ(m.error(), "invalid message");
  }
}

TEST(BridgeMessage, NestingIsBoundedWhileReading) {
  struct Case {
    std::string args;
    std::optional<std::string> too_deep;
  } cases[] = {
      // The argument object is level 1, so a value under a key may nest one
      // level less than the bound.
      {R"({"a":)" + nested(kMaxArgsDepth - 1) + "}", std::nullopt},
      {R"({"a":)" + nested(kMaxArgsDepth) + "}", "a"},
      {R"({"ok":"x","deep":)" + nested(100000) + R"(,"after":1})", "deep"},
      {nested(kMaxArgsDepth), std::nullopt},
      {nested(kMaxArgsDepth + 1), "args"},
      {nested(100000), "args"},
  };
  for (const auto& c : cases) {
    auto m = read_message(R"({"cmd":"x","token":"t","args":)" + c.args + "}");
    ASSERT_TRUE(m.ok()) << c.args.size();
    EXPECT_EQ(m->envelope.command, "x");
    EXPECT_EQ(m->envelope.token, "t");
    EXPECT_EQ(too_deep(*m), c.too_deep) << c.args.substr(0, 40);
  }
  // The other arguments stay readable beside the one that was cut.
  auto m = read_message(R"({"args":{"ok":"x","deep":)" + nested(100000) + R"(,"after":1},"cmd":"x"})");
  ASSERT_TRUE(m.ok());
  const Json& args = std::get<Json>(m->body);
  EXPECT_EQ(args["ok"], "x");
  EXPECT_EQ(args["after"], 1);
  EXPECT_TRUE(args["deep"].is_discarded());
  // Deep members outside the arguments are dropped; the call stays a call.
  auto other = read_message(R"({"cmd":"x","junk":)" + nested(1000000) + "}");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(too_deep(*other), std::nullopt);
}

// Messages of about 2 MB of every shape are read, envelope and arguments,
// in well under a second each; an object of 150,000 members used to take
// about twenty seconds, an array of 200,000 small objects about fourteen,
// objects nested 127 deep that each grow after their inner one (every level
// copied all below it as it grew) about twenty-five. The bound is generous:
// it only catches a cost that grows faster than the message.
TEST(BridgeMessage, EveryShapeIsReadInTimeLinearInItsSize) {
  const std::string long_text(2 << 20, 'x');
  std::string many_small = "[";
  for (int i = 0; i < 200000; ++i) many_small += i ? ",{\"a\":1}" : "{\"a\":1}";
  many_small += "]";
  std::string many_empty = "[";
  for (int i = 0; i < 600000; ++i) many_empty += i ? ",{}" : "{}";
  many_empty += "]";
  struct Case {
    const char* shape;
    std::string message;
  } cases[] = {
      {"wide arguments", R"({"cmd":"x","token":"t","args":)" + wide_object(150000) + "}"},
      {"wide member beside the arguments", R"({"cmd":"x","junk":)" + wide_object(150000) + R"(,"args":{}})"},
      {"a wide argument", R"({"cmd":"x","args":{"path":"p","w":)" + wide_object(150000) + "}}"},
      {"deep arguments", R"({"cmd":"x","args":{"a":)" + nested(1000000) + "}}"},
      {"deep arguments, each level growing after its inner one",
       R"({"cmd":"x","args":)" + nested_growing(kMaxArgsDepth - 1, 16, many_empty) + "}"},
      {"a long text", R"({"cmd":"pty_write","args":{"sessionId":"s","data":")" + long_text + "\"}}"},
      {"many small objects", R"({"cmd":"x","args":{"a":)" + many_small + "}}"},
      {"a long byte payload", R"({"cmd":"x","raw":[)" + [] {
         std::string s;
         for (int i = 0; i < 500000; ++i) s += i ? ",255" : "255";
         return s;
       }() + "]}"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto m = read_message(c.message);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(m.ok()) << c.shape;
    EXPECT_EQ(m->envelope.command, c.message.find("pty_write") != std::string::npos ? "pty_write" : "x");
    std::printf("%s: %zu bytes read in %lld ms\n", c.shape, c.message.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, std::chrono::seconds(6)) << c.shape;
  }
  // Many small messages, one after the other.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10000; ++i) {
    auto m = read_message(R"({"cmd":"ollama_status","token":"t","args":{"i":)" + std::to_string(i) + "}}");
    ASSERT_TRUE(m.ok());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace qm
