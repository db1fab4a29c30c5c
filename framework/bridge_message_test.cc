#include "framework/bridge_message.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// An array nested `levels` deep around 1.
std::string nested(int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

std::optional<std::string> too_deep(const BridgeMessage& m) {
  Invoke call;
  call.command = m.command;
  call.body = m.body;
  return too_deep_argument(call);
}

TEST(BridgeMessage, ReadsTheBridgeScriptsForms) {
  auto m = read_bridge_message(R"({"cmd":"git_status","token":"t0","args":{"path":"/w","n":[1,{"a":2}]}})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->command, "git_status");
  EXPECT_EQ(m->token, "t0");
  EXPECT_EQ(std::get<Json>(m->body), Json::parse(R"({"path":"/w","n":[1,{"a":2}]})"));
  EXPECT_EQ(too_deep(*m), std::nullopt);

  auto bare = read_bridge_message(R"({"cmd":"x"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->token, std::nullopt);
  EXPECT_EQ(std::get<Json>(bare->body), Json::object());

  auto raw = read_bridge_message(R"({"cmd":"x","token":5,"raw":[1,2,255]})");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->token, std::nullopt);
  EXPECT_EQ(std::get<RawPayload>(raw->body), (RawPayload{1, 2, 255}));
}

TEST(BridgeMessage, RefusesWhatIsNotACall) {
  for (const char* text : {"", "not json", "[]", "\"cmd\"", R"({"args":{}})", R"({"cmd":7})", R"({"cmd":"x",)",
                           "{\"cmd\":\"x\",\"args\":[[[[" /* cut short */}) {
    auto m = read_bridge_message(text);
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
    auto m = read_bridge_message(R"({"cmd":"x","token":"t","args":)" + c.args + "}");
    ASSERT_TRUE(m.ok()) << c.args.size();
    EXPECT_EQ(m->command, "x");
    EXPECT_EQ(m->token, "t");
    EXPECT_EQ(too_deep(*m), c.too_deep) << c.args.substr(0, 40);
  }
  // The other arguments stay readable beside the one that was cut.
  auto m = read_bridge_message(R"({"args":{"ok":"x","deep":)" + nested(100000) + R"(,"after":1},"cmd":"x"})");
  ASSERT_TRUE(m.ok());
  const Json& args = std::get<Json>(m->body);
  EXPECT_EQ(args["ok"], "x");
  EXPECT_EQ(args["after"], 1);
  EXPECT_TRUE(args["deep"].is_discarded());
  // Deep members outside the arguments are dropped; the call stays a call.
  auto other = read_bridge_message(R"({"cmd":"x","junk":)" + nested(1000000) + "}");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(too_deep(*other), std::nullopt);
}

}  // namespace
}  // namespace qm
