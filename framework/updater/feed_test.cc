#include "framework/updater/feed.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qm {
namespace {

const SemVer kCurrent = *parse_semver("1.0.16");

std::string feed(const std::string& version, const std::string& platforms) {
  return R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-01-01T00:00:00Z","platforms":)" +
         platforms + "}";
}

const std::string kBoth =
    R"({"windows-x86_64":{"url":"https://h/win.exe","signature":"V0lO"},)"
    R"("linux-x86_64":{"url":"https://h/linux.run","signature":"TElO"}})";

TEST(UpdateFeed, NewerVersionOffersThisPlatformsPackage) {
  auto r = read_update_feed(feed("1.0.17", kBoth), kCurrent);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->version, "1.0.17");
  EXPECT_EQ((*r)->download_url, "https://h/linux.run");
  EXPECT_EQ((*r)->signature, "TElO");

  // A pre-release of a later version is newer too.
  auto pre = read_update_feed(feed("1.0.17-rc.1", kBoth), kCurrent);
  ASSERT_TRUE(pre.ok());
  EXPECT_TRUE(pre->has_value());
}

TEST(UpdateFeed, SameOrOlderVersionOffersNothing) {
  for (const char* v : {"1.0.16", "1.0.15", "0.9.0", "1.0.16+rebuild", "1.0.16-rc.9"}) {
    auto r = read_update_feed(feed(v, kBoth), kCurrent);
    ASSERT_TRUE(r.ok()) << v << ": " << r.error();
    EXPECT_FALSE(r->has_value()) << v;
  }
  // Nothing to offer needs no package for this platform.
  auto r = read_update_feed(feed("1.0.16", "{}"), kCurrent);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

// Feeds of any shape are read in time linear in their size; what lies deeper
// than the bound is read past and does not matter.
TEST(UpdateFeed, WideOrDeepFeedsAreReadAtOnce) {
  std::string wide = R"({"platforms":)" + std::string(kBoth);
  for (int i = 0; i < 150000; ++i) wide += ",\"k" + std::to_string(i) + "\":0";
  wide += R"(,"version":"1.0.17"})";
  const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') +
                           R"(,"version":"1.0.17","platforms":)" + kBoth + "}";
  for (const std::string& body : {wide, deep}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = read_update_feed(body, kCurrent);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->version, "1.0.17");
  }
}

TEST(UpdateFeed, UnreadableFeedsAreErrors) {
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      R"({"platforms":{}})",
      R"({"version":17,"platforms":{}})",
      feed("one.two", kBoth),
      // A newer version without a usable package for this platform.
      feed("1.0.17", R"({"windows-x86_64":{"url":"https://h/win.exe","signature":"V0lO"}})"),
      feed("1.0.17", R"({"linux-x86_64":{"url":"https://h/linux.run"}})"),
      feed("1.0.17", R"({"linux-x86_64":{"url":5,"signature":"TElO"}})"),
      feed("1.0.17", R"({"linux-x86_64":"https://h/linux.run"})"),
      feed("1.0.17", "null"),
  };
  for (const auto& body : cases) {
    EXPECT_FALSE(read_update_feed(body, kCurrent).ok()) << body;
  }
}

}  // namespace
}  // namespace qm
