#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/testing/json_shapes.h"

namespace qm {
namespace {

// Whether `a` and `b` are the same value, member order and number types
// (unsigned, signed, double, a double's sign) included.
bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto i = a.items().begin();
    auto j = b.items().begin();
    for (; i != a.items().end(); ++i, ++j) {
      if (i.key() != j.key() || !same(i.value(), j.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k) {
      if (!same(a[k], b[k])) return false;
    }
    return true;
  }
  if (a.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  return a == b;
}

// Reads `text` both ways: ours and the JSON library's own parser, which is
// the reference for what is JSON and what it means.
void expect_read_as_the_library_reads(const std::string& text) {
  const Json want = Json::parse(text, nullptr, false);
  const Result<Json> got = read_json(text, 1000);
  ASSERT_EQ(got.ok(), !want.is_discarded()) << "text: " << ::testing::PrintToString(text);
  if (got.ok()) {
    EXPECT_TRUE(same(*got, want)) << ::testing::PrintToString(text) << " read as " << got->dump();
  }
}

TEST(JsonReader, ReadsExactlyWhatTheJsonLibraryReads) {
  const std::string cases[] = {
      // Values and white space.
      "null", "true", "false", "0", "\"\"", "[]", "{}", " \t\r\n[ 1 , {\"a\" : [ ] } ] \n", "\xEF\xBB\xBF{}",
      "\xEF\xBB\xBF", " \xEF\xBB\xBF{}", "\xEF\xBB{}", "", " ", "nul", "nulll", "True", "[1,]", "[,1]", "{\"a\"}",
      "{\"a\":}", "{\"a\":1,}", "{,}", "{1:2}", "[1 2]", "[1]]", "[[1]", "{} {}", "{}x", "\v{}", "\f1",
      // The library takes a NUL byte outside a text for the end of the input.
      std::string("[1,\0]", 5), std::string("\"a\0b\"", 5), std::string("[1]\0", 4), std::string("[1] \0x]", 7),
      std::string("1\0", 2), std::string("\0", 1), std::string("{\"a\0\":1}", 9), "/*c*/1", "[1]//", "'a'",
      // Numbers and their types.
      "-0", "-0.0", "0.0", "1.5", "-1.5e3", "1E2", "1e+2", "1e-2", "01", "-01", "00", "1.", ".5", "-", "+1", "1e",
      "1e+", "--1", "0x10", "1.5e", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "99999999999999999999999", "1e308", "1.7976931348623157e308", "1.7976931348623159e308",
      "1e309", "-1e309", "1e-400", "-1e-400", "4.9e-324", "2.4e-324", "0.0000001e315", "0e999999999", "0.1e309",
      std::string(308, '9'), std::string(309, '9'), "1" + std::string(400, '0') + "e-100",
      "123456789012345678901234567890.5e-10", "[1e1000]", "1e-99999999999999999999",
      // Texts, escapes and UTF-8.
      R"("\"\\\/\b\f\n\r\t")", R"("\u0000")", R"("\u00e9\u00E9")", R"("\ud83d\ude00")", R"("\uD83D\uDE00")",
      R"("\ud83d")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\ude00")", R"("\ud83d\ud83d")", R"("\u12")",
      R"("\u12g4")", R"("\x")", R"("\)", R"("\')", "\"a", "\"\t\"", "\"\x01\"", "\"\x1f\"", "\"\x7f\"",
      "\"caf\xC3\xA9\"", "\"\xE2\x86\x92\"", "\"\xF0\x9F\x98\x80\"", "\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"",
      "\"\xC0\xAF\"", "\"\xC1\xBF\"", "\"\xC2\x80\"", "\"\xE0\x80\xAF\"", "\"\xE0\xA0\x80\"", "\"\xED\x9F\xBF\"",
      "\"\xED\xA0\x80\"", "\"\xEF\xBF\xBF\"", "\"\xF0\x8F\xBF\xBF\"", "\"\xF0\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"",
      "\"\xFF\"", "\"\x80\"", "\"\xC3\"", "\"\xE2\x86\"", "\"\xF0\x9F\x98\"", "\"\xC3\xC3\"", "\"\xE2\x28\xA1\"",
      "\"abcdefghijklmnopqrstuvwxyz\\n0123456789\xC3\xA9 abcdefghijklmnop\"", "\xC3\xA9",
      // Objects: a repeated name keeps its first place and takes the last value, at any width.
      R"({"a":1,"b":2,"a":3})", R"({"a":{"x":1},"a":[2]})", R"({"\u0061":1,"a":2})",
  };
  for (const auto& text : cases) expect_read_as_the_library_reads(text);
  std::string wide = "{";
  for (int i = 0; i < 100; ++i) wide += "\"k" + std::to_string(i % 70) + "\":" + std::to_string(i) + ",";
  expect_read_as_the_library_reads(wide + "\"k3\":\"last\"}");
}

// Texts cut, spliced and sprinkled with the bytes that matter to the
// grammar, by the thousand: each is judged (and read) as the library does.
TEST(JsonReader, MutatedTextsAreJudgedAsTheJsonLibraryJudgesThem) {
  const std::vector<std::string> seeds = {
      R"({"cmd":"git_status","token":"t0","args":{"path":"/w","n":[1,-2,3.5e2,{"a":null}],"t":true,"f":false}})",
      R"(["\u00e9\ud83d\ude00\n\t\"\\\/\b\f\r","caf)" "\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80" R"(",-0,0.5,1E+2,1e-2])",
      R"({"a":{"a":{"a":[[[]]]}},"a":1,"b":[{},{"c":"d"}],"e":"")" "\xF4\x8F\xBF\xBF" R"("})",
      "\xEF\xBB\xBF {\"x\" : [ 1 , 2 ] }\r\n",
      "[18446744073709551615,-9223372036854775808,1e308,123456789012345678901234567890,0.1e-5]",
      R"("\ud800\udc00\uDBFF\uDFFF\u0000 plain text long enough to be read eight bytes at a time")",
  };
  using namespace std::string_literals;
  const std::string alphabet = "{}[],:\"\\ -+.eE019tfnulu\t\n\r/abx"s +
                               "\x00\x01\x1f\x7f\x80\xA0\xBF\xC0\xC2\xC3\xE0\xE2\xED\xEF\xF0\xF4\xF5\xFF"s;
  std::mt19937 rng(24);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int round = 0; round < 40000; ++round) {
    std::string text = seeds[pick(seeds.size())];
    for (int m = 1 + static_cast<int>(pick(3)); m > 0; --m) {
      const size_t at = pick(text.size() + 1);
      switch (pick(5)) {
        case 0:
          if (at < text.size()) text.erase(at, 1);
          break;
        case 1: text.insert(at, 1, alphabet[pick(alphabet.size())]); break;
        case 2:
          if (at < text.size()) text[at] = alphabet[pick(alphabet.size())];
          break;
        case 3: text.resize(at); break;
        default: {
          const size_t from = pick(text.size() + 1);
          text.insert(at, text.substr(from, pick(12)));
        }
      }
    }
    expect_read_as_the_library_reads(text);
    if (HasFatalFailure()) return;
  }
}

std::string nested(int levels) { return testing::nested_array(levels); }

TEST(JsonReader, NestingPastTheBoundIsCutNotBuilt) {
  ASSERT_TRUE(read_json(nested(kMaxJsonDepth)).ok());
  for (int levels : {kMaxJsonDepth + 1, 1000000}) {
    auto r = read_json(nested(levels));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "nested more than 128 levels deep");
  }
  EXPECT_EQ(read_json("[" + nested(1000000)).error(), "not valid JSON");

  // Beside the values that were cut, the rest is built.
  auto read = read_bounded_json(R"({"a":[[1]],"b":{"c":2},"d":3,"e":[]})", 2);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->cuts, 1u);
  EXPECT_TRUE(read->value["a"][0].is_discarded());
  EXPECT_TRUE(read->value["b"]["c"] == 2);
  EXPECT_EQ(read->value["d"], 3);
  EXPECT_EQ(read->value["e"], Json::array());
  auto deep = read_bounded_json("{\"x\":" + nested(1000000) + ",\"y\":[true]}", 1);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->cuts, 2u);
  EXPECT_TRUE(deep->value["x"].is_discarded());
  EXPECT_TRUE(deep->value["y"].is_discarded());
}

TEST(JsonReader, RefusedTopMembersAreReadPastUnbuilt) {
  const std::function<bool(std::string_view)> keep = [](std::string_view name) { return name == "args"; };
  auto read = read_bounded_json(
      R"({"junk":[[[[1]]]],"args":{"junk":1,"a":[1]},"x":"y","\u0061rgs":{"b":2},"z":{"args":3}})", 2, keep);
  ASSERT_TRUE(read);
  // The refused members nest deeper than the bound, unbuilt: no cut counts.
  EXPECT_EQ(read->cuts, 1u);  // "a" of the first "args", replaced by the second
  EXPECT_TRUE(same(read->value, Json::parse(R"({"args":{"b":2}})")));
  // A refused member is still checked.
  EXPECT_FALSE(read_bounded_json(R"({"junk":[1,],"args":{}})", 2, keep));
  EXPECT_FALSE(read_bounded_json("{\"junk\":\"\xC0\xAF\",\"args\":{}}", 2, keep));
}

TEST(JsonReader, WideObjectsKeepTheirOrderAndTheirRepeatedNames) {
  for (int n : {15, 16, 17, 1000, 100000}) {
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += "\"m" + std::to_string(i * 7 % n) + "\":" + std::to_string(i) + ",";
    text += "\"m" + std::to_string(n / 2) + "\":\"again\",\"m" + std::to_string(n) + "\":\"last\"}";
    auto got = read_json(text);
    ASSERT_TRUE(got.ok()) << n;
    EXPECT_TRUE(same(*got, Json::parse(text))) << n;
    ASSERT_EQ(got->size(), static_cast<size_t>(n + 1));
    EXPECT_EQ((*got)["m" + std::to_string(n / 2)], "again");
    EXPECT_EQ(got->items().begin().key(), "m0");
    // The object built stays an ordinary one: members can be added and found.
    (*got)["added"] = 1;
    EXPECT_EQ(got->at("added"), 1);
    EXPECT_EQ(got->at("m1"), Json::parse(text)["m1"]);
  }
}

}  // namespace
}  // namespace qm
