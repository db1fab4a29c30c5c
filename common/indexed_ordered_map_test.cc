#include "common/indexed_ordered_map.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/json.h"

namespace qm {
namespace {

std::vector<std::string> names(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// A JSON object of `n` members "k0".."k<n-1>", all 0, as text.
std::string wide_object(int n) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return s + "}";
}

TEST(IndexedOrderedMap, MembersKeepTheirWrittenOrderAtAnyWidth) {
  for (int n : {3, 16, 17, 40, 1000}) {
    Json j = Json::object();
    std::vector<std::string> want;
    for (int i = n - 1; i >= 0; --i) {
      j["m" + std::to_string(i * 7 % n)] = i;
      want.push_back("m" + std::to_string(i * 7 % n));
    }
    EXPECT_EQ(names(j), want) << n;
    EXPECT_EQ(Json::parse(j.dump()), j) << n;
    EXPECT_EQ(names(Json::parse(j.dump())), want) << n;
    for (int i = 0; i < n; ++i) {
      auto it = j.find("m" + std::to_string(i * 7 % n));
      ASSERT_NE(it, j.end()) << n << " " << i;
      EXPECT_EQ(*it, i) << n;
    }
    EXPECT_EQ(j.find("absent"), j.end());
    EXPECT_EQ(j.count("absent"), 0u);
  }
}

TEST(IndexedOrderedMap, RepeatedNamesKeepTheFirstPlaceAndTheLastValue) {
  for (int n : {2, 100}) {
    std::string text = "{\"a\":1";
    for (int i = 0; i < n; ++i) text += ",\"x" + std::to_string(i) + "\":0";
    text += ",\"a\":2}";
    Json j = Json::parse(text);
    EXPECT_EQ(j.size(), static_cast<size_t>(n + 1));
    EXPECT_EQ(names(j).front(), "a");
    EXPECT_EQ(j["a"], 2);
  }
}

TEST(IndexedOrderedMap, ErasingKeepsTheRestFindable) {
  Json j = Json::object();
  for (int i = 0; i < 100; ++i) j["k" + std::to_string(i)] = i;
  for (int i = 0; i < 100; i += 2) EXPECT_EQ(j.erase("k" + std::to_string(i)), 1u);
  EXPECT_EQ(j.erase("k0"), 0u);
  ASSERT_EQ(j.size(), 50u);
  for (int i = 1; i < 100; i += 2) EXPECT_EQ(j.at("k" + std::to_string(i)), i);
  EXPECT_EQ(names(j).front(), "k1");
  j.erase(j.begin());
  EXPECT_EQ(names(j).front(), "k3");
  j["new"] = 1;
  EXPECT_EQ(names(j).back(), "new");
  Json copy = j;
  EXPECT_EQ(copy, j);
  copy.erase("new");
  EXPECT_EQ(copy.find("new"), copy.end());
  EXPECT_NE(j.find("new"), j.end());
  j.clear();
  EXPECT_TRUE(j.empty());
  EXPECT_EQ(j.find("k1"), j.end());
}

// Members appended at once (as a reader makes an object when it closes)
// follow those already there; a name met again, there or in the range, keeps
// its first place and takes its last value, at every width.
TEST(IndexedOrderedMap, AppendedMembersFollowAndRepeatedNamesKeepTheirPlace) {
  for (int before : {0, 3, 40}) {
    for (int added : {0, 5, 13, 14, 100, 5000}) {
      Json j = Json::object();
      for (int i = 0; i < before; ++i) j["b" + std::to_string(i)] = i;
      std::vector<std::pair<std::string, Json>> range;
      for (int i = 0; i < added; ++i) range.emplace_back("a" + std::to_string(i), i);
      if (before > 0) range.emplace_back("b0", "again");
      if (added > 0) range.emplace_back("a0", "again");
      auto& members = j.get_ref<Json::object_t&>();
      members.append_members(range.begin(), range.end());

      std::vector<std::string> want;
      for (int i = 0; i < before; ++i) want.push_back("b" + std::to_string(i));
      for (int i = 0; i < added; ++i) want.push_back("a" + std::to_string(i));
      EXPECT_EQ(names(j), want) << before << " " << added;
      if (before > 0) {
        EXPECT_EQ(j["b0"], "again");
      }
      if (added > 0) {
        EXPECT_EQ(j["a0"], "again");
      }
      for (int i = 1; i < added; ++i) ASSERT_EQ(j.at("a" + std::to_string(i)), i) << before << " " << added;
      for (int i = 1; i < before; ++i) ASSERT_EQ(j.at("b" + std::to_string(i)), i) << before << " " << added;
      // It stays an ordinary object.
      j["last"] = true;
      EXPECT_EQ(names(j).back(), "last");
      EXPECT_EQ(j.erase("a1"), added > 1 ? 1u : 0u);
      EXPECT_EQ(j.at("last"), true);
    }
  }
}

// The width of an object no longer multiplies the cost of reading it: an
// object of 150,000 members (2 MB) is read at once, where searching the
// members one by one took about twenty seconds.
TEST(IndexedOrderedMap, AWideObjectIsReadAtOnce) {
  const std::string text = wide_object(150000);
  const auto start = std::chrono::steady_clock::now();
  Json j = Json::parse(text);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(j.size(), 150000u);
  EXPECT_EQ(j["k149999"], 0);
  EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
}  // namespace qm
