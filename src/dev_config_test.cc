/*
 * Runs each accepted and refused JSON form through read_dev_config and compares the path or the
 * error text exactly. Then checks write_dev_config's compact output for an absent, a quoted and an
 * empty path.
 */
#include "src/dev_config.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(DevConfigReader, EveryForm) {
  // expected holds the path for a success and the full message for a failure. has_path tells an
  // empty path from an absent one, since both use "".
  const struct {
    const char* json;
    bool ok;
    const char* expected;  // the path ("" with has_path false is absent), or the message
    bool has_path;
  } cases[] = {
      {R"({"workspace_path":"/w"})", true, "/w", true},
      {R"({"workspace_path":""})", true, "", true},
      {R"({"workspace_path":null})", true, "", false},
      {R"({})", true, "", false},
      {R"({"other":1,"workspace_path":"/w","more":[1]})", true, "/w", true},
      {R"({"other":1})", true, "", false},
      {R"({"workspace_path":true})", false, "invalid type: boolean `true`, expected a string", false},
      {R"({"workspace_path":5})", false, "invalid type: integer `5`, expected a string", false},
      {R"({"workspace_path":-5})", false, "invalid type: integer `-5`, expected a string", false},
      {R"({"workspace_path":1.5})", false, "invalid type: floating point `1.5`, expected a string", false},
      {R"({"workspace_path":["/w"]})", false, "invalid type: sequence, expected a string", false},
      {R"({"workspace_path":{}})", false, "invalid type: map, expected a string", false},
      {R"(["/w"])", true, "/w", true},
      {R"([null])", true, "", false},
      {R"([])", false, "invalid length 0, expected struct DevConfig with 1 element", false},
      {R"([5])", false, "invalid type: integer `5`, expected a string", false},
      {R"([5,6,7])", false, "invalid type: integer `5`, expected a string", false},  // element before length
      {R"([{}])", false, "invalid type: map, expected a string", false},
      {R"(["/w","/x"])", false, "invalid length 2, expected fewer elements in array", false},
      {R"([null,1,2])", false, "invalid length 3, expected fewer elements in array", false},
      {R"(null)", false, "invalid type: null, expected struct DevConfig", false},
      {R"(false)", false, "invalid type: boolean `false`, expected struct DevConfig", false},
      {R"(7)", false, "invalid type: integer `7`, expected struct DevConfig", false},
      {R"(0.5)", false, "invalid type: floating point `0.5`, expected struct DevConfig", false},
      {R"("text")", false, "invalid type: string \"text\", expected struct DevConfig", false},
  };
  // A failed case compares only the message and skips the path checks; a success checks presence
  // first, and the value only when a path is expected.
  for (const auto& c : cases) {
    auto r = read_dev_config(Json::parse(c.json));
    ASSERT_EQ(r.ok(), c.ok) << c.json;
    if (!c.ok) {
      EXPECT_EQ(r.error(), c.expected) << c.json;
      continue;
    }
    EXPECT_EQ(r->workspace_path.has_value(), c.has_path) << c.json;
    if (c.has_path) {
      EXPECT_EQ(*r->workspace_path, c.expected) << c.json;
    }
  }
}

TEST(DevConfigWriter, StoredAndReplyForm) {
  // An empty DevConfig writes null rather than dropping the key.
  EXPECT_EQ(write_dev_config(DevConfig{}).dump(), R"({"workspace_path":null})");
  // The C++ literal holds one backslash and two quotes; the dump escapes each, and the raw
  // expected string shows those escapes as written.
  EXPECT_EQ(write_dev_config(DevConfig{"C:\\w \"q\""}).dump(), R"({"workspace_path":"C:\\w \"q\""})");
  // An empty text is kept as a present path, written as "" and not null.
  EXPECT_EQ(write_dev_config(DevConfig{""}).dump(), R"({"workspace_path":""})");
}

}  // namespace
}  // namespace qm
