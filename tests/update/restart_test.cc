// restart_app through the command surface, with the program as a child.
#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/update/update_fixtures.h"

namespace qm::testing {
namespace {

// Reads the log as JSON values, one per line; a missing file gives none, and a last line without
// its line break is left out, so a line still being written is never parsed.
std::vector<Json> log_lines(const fs::path& log) {
  std::vector<Json> out;
  auto text = read_file(log);
  if (!text) return out;
  size_t start = 0;
  for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(Json::parse(text->substr(start, nl - start), nullptr, false));
  }
  return out;
}

TEST(RestartApp, NewProcessWithTheSameArgumentsOldExits0NoReply) {
  TempDir dir;
  const fs::path log = dir.path() / "log";
  // The empty, spaced, non-ASCII and "-" arguments check that each one reaches the new process
  // unchanged.
  const std::vector<std::string> args = {"restart", log.string(), "--flag=x", "two words", "", "ünïcode", "-"};
  SpawnOptions o;
  o.in = Stdio::kNull;
  o.env = {{"HOME", dir.path().string()}, {"XDG_DATA_HOME", (dir.path() / "data").string()}};
  auto child = spawn_process(UPDATE_HOST, args, o);
  ASSERT_TRUE(child.ok()) << child.error();

  auto status = wait_exit(*child);
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_EQ(status->code(), 0);

  // The new instance is not this test's child, so its log line is polled for.
  ASSERT_TRUE(eventually([&] { return log_lines(log).size() >= 2; })) << "no new instance started";
  const auto lines = log_lines(log);
  // A third line would be the {"reply"} entry the first instance writes if restart_app answered
  // it.
  ASSERT_EQ(lines.size(), 2u) << "a reply reached the caller: " << lines.back().dump();
  const Json& old_one = lines[0];
  const Json& new_one = lines[1];
  ASSERT_TRUE(new_one.contains("pid")) << new_one.dump();
  EXPECT_EQ(old_one["pid"].get<int>(), child->pid());
  EXPECT_NE(new_one["pid"], old_one["pid"]);
  EXPECT_EQ(new_one["exe"], old_one["exe"]);
  EXPECT_EQ(new_one["args"], Json(args));
}

}  // namespace
}  // namespace qm::testing
