/*
 * Exercises the settings store through a headless application that has only the store plugin, with
 * XDG_DATA_HOME pointed into a fresh temporary folder so that a relative store name resolves under
 * root_/data/com.example.store-test/. Every emitted event goes to a shared Recorder, and
 * wait_events blocks until enough have arrived. Automatic saves are timer-driven, so tests poll
 * with eventually. To show that a save did not happen, a test waits for a second store's later
 * automatic save to land and then checks the first file.
 */
#include "framework/plugins/store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/eventually.h"
#include "common/testing/files.h"
#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"
#include "framework/testing/headless_shell.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

// A missing or unreadable file reads as an empty string, so a comparison with the expected text
// fails instead of throwing.
std::string read_all(const fs::path& p) { return testing::read_file(p).value_or(""); }

struct Event {
  std::string name;
  Json payload;
};

// A headless application with only the store plugin, its data folder inside
// a fresh temporary folder.
class StoreTest : public ::testing::Test {
 protected:
  // The variable is set before the app is built, and file() assumes this data folder.
  void SetUp() override {
    env_.set("XDG_DATA_HOME", (root_ / "data").string());
    app_.emplace(make_app());
  }

  AppHandle make_app() {
    auto plugin = std::make_shared<StorePlugin>();
    AppBuilder builder;
    builder.plugin(plugin);
    AppConfig config;
    config.identifier = "com.example.store-test";
    // The sink is called for each emitted event; notify_all wakes any wait_events caller so it can
    // recount.
    auto shell = make_headless_shell([recorder = recorder_](const std::string& name, const Json& payload) {
      std::lock_guard<std::mutex> lock(recorder->mu);
      recorder->events.push_back({name, payload});
      recorder->cv.notify_all();
    });
    auto app = builder.build_with_shell(config, shell);
    return app->handle();
  }

  // The default "dev.json" is relative, so it lands in the data folder as file() describes.
  Store open(const std::string& file = "dev.json") {
    auto s = app_->plugin<StorePlugin>().open(*app_, file);
    EXPECT_TRUE(s.ok()) << s.error();
    return *s;
  }

  // Data folder, then the config identifier, then dev.json; tests that move XDG_DATA_HOME spell
  // out their own path.
  fs::path file() const { return root_ / "data" / "com.example.store-test" / "dev.json"; }

  // Returns whatever was recorded after at most 20 s, possibly fewer than n events, so callers
  // assert the count themselves.
  std::vector<Event> wait_events(size_t n) {
    std::unique_lock<std::mutex> lock(recorder_->mu);
    recorder_->cv.wait_for(lock, 20s, [&] { return recorder_->events.size() >= n; });
    return recorder_->events;
  }

  // Shared with the shell's sink, which outlives the fixture (a late
  // automatic save may still report a change).
  struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> events;
  };

  testing::TempDir dir_;
  const fs::path& root_ = dir_.path();
  testing::ScopedEnv env_;
  std::optional<AppHandle> app_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

TEST_F(StoreTest, LoadsOnlyStrictJsonObjects) {
  const struct {
    const char* content;
    bool loads;
  } cases[] = {
      {R"({"a":1,"b":{"c":[true,null]}})", true},
      {"  {\"a\":1}\n", true},
      {R"({"a":1,})", false},          // trailing comma
      {"{\"a\":1} // note", false},    // comment
      {"{\"a\":1}{}", false},          // two values
      {R"([{"a":1}])", false},         // not an object
      {"\"text\"", false},
      {"", false},
      {"{\"a\":\"\xFF\"}", false},     // invalid UTF-8
  };
  for (const auto& c : cases) {
    testing::write_file(file(), c.content);
    // Opening through app_'s plugin would reuse the first instance and never reread the file.
    StorePlugin plugin;  // a fresh registry: the file is read again
    auto s = plugin.open(*app_, "dev.json");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->get("a").has_value(), c.loads) << c.content;
  }
}

TEST_F(StoreTest, UnreadableFileGivesAnEmptyStore) {
  // The path itself is a folder, so the load finds no regular file and the store starts empty.
  fs::create_directories(file());  // a folder where the file should be
  Store s = open();
  EXPECT_FALSE(s.get("a").has_value());
  s.set("a", 1);
  // The failed save leaves the in-memory value untouched.
  EXPECT_FALSE(s.save().ok());  // cannot replace a folder with a file
  EXPECT_EQ(s.get("a"), Json(1));
}

TEST_F(StoreTest, OneInstancePerPathReadOnce) {
  testing::write_file(file(), R"({"k":"disk"})");
  Store a = open();
  EXPECT_EQ(a.get("k"), Json("disk"));
  testing::write_file(file(), R"({"k":"changed on disk"})");
  Store b = open();
  // The relative and absolute names normalize to the same registry key, so a, b and c share one
  // instance.
  Store c = open(file().string());  // the same file by its absolute path
  EXPECT_EQ(b.get("k"), Json("disk"));
  a.set("k", "memory");
  EXPECT_EQ(b.get("k"), Json("memory"));
  EXPECT_EQ(c.get("k"), Json("memory"));
  EXPECT_EQ(c.path(), file());
}

TEST_F(StoreTest, SaveWritesIndentedJsonCreatingTheFolderChain) {
  // Changed after the app is built; this store still lands under deep/er/data, because open asks
  // for the data folder each time.
  env_.set("XDG_DATA_HOME", (root_ / "deep" / "er" / "data").string());
  Store s = open();
  s.set("b", Json{{"x", nullptr}});
  s.set("a", "text");
  ASSERT_TRUE(s.save().ok());
  const fs::path p = root_ / "deep" / "er" / "data" / "com.example.store-test" / "dev.json";
  const std::string text = read_all(p);
  // Two-space indent, keys in the order they were set (b before a), and no trailing newline.
  EXPECT_EQ(text, "{\n  \"b\": {\n    \"x\": null\n  },\n  \"a\": \"text\"\n}");
  EXPECT_EQ(Json::parse(text), Json::parse(R"({"b":{"x":null},"a":"text"})"));
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, SaveReplacesTheFileAtomically) {
  testing::write_file(file(), R"({"old":true})");
  Store s = open();
  const int old_fd = ::open(file().c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  struct stat before;
  ASSERT_EQ(::fstat(old_fd, &before), 0);
  s.set("new", true);
  ASSERT_TRUE(s.save().ok());
  // The old file was replaced whole, not rewritten in place: its content is
  // intact under the open descriptor, and the path names a new file.
  char buf[64] = {};
  // The old descriptor still reads the old bytes, which a rewrite in place would have changed.
  ASSERT_GT(::pread(old_fd, buf, sizeof buf - 1, 0), 0);
  EXPECT_STREQ(buf, R"({"old":true})");
  ::close(old_fd);
  struct stat after;
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(Json::parse(read_all(file())), Json::parse(R"({"old":true,"new":true})"));
}

TEST_F(StoreTest, SaveFailureIsTheOsErrorAndKeepsTheChange) {
  testing::write_file(root_ / "blocker", "a file");
  // The data folder sits under a regular file, so creating the folder chain fails.
  env_.set("XDG_DATA_HOME", (root_ / "blocker" / "data").string());
  Store s = open();
  s.set("k", "v");
  auto st = s.save();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Not a directory (os error 20)");
  EXPECT_EQ(s.get("k"), Json("v"));
}

TEST_F(StoreTest, AutomaticSaveAfterAChange) {
  Store s = open();
  // The first set arms generation 1 and the second arms generation 2, so the first timer finds a
  // newer generation and skips, and only {"k": 2} is written.
  s.set("k", 1);
  s.set("k", 2);
  ASSERT_TRUE(eventually([&] { return fs::exists(file()); }));
  ASSERT_TRUE(eventually([&] { return read_all(file()) == "{\n  \"k\": 2\n}"; }));
  // A removal of an existing member saves again.
  EXPECT_TRUE(s.remove("k"));
  // An empty object dumps as "{}" even with indentation.
  ASSERT_TRUE(eventually([&] { return read_all(file()) == "{}"; }));
}

TEST_F(StoreTest, ExplicitSaveCancelsThePendingAutomaticSave) {
  Store s = open();
  s.set("k", "v");
  // The save bumps the generation past the one the set armed, so that timer writes nothing and the
  // foreign text below survives.
  ASSERT_TRUE(s.save().ok());
  testing::write_file(file(), "written by someone else");
  // A second store armed after the first: its automatic save fires after the
  // first store's (cancelled) one, so once it has landed the first one has had
  // its chance to run.
  Store other = open("other.json");
  other.set("x", 1);
  ASSERT_TRUE(eventually([&] { return fs::exists(file().parent_path() / "other.json"); }));
  // Extra margin after other.json appears, before checking that dev.json was not rewritten.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(read_all(file()), "written by someone else");
}

TEST_F(StoreTest, RemovingAMissingMemberChangesNothing) {
  Store s = open();
  // A missing key yields no generation, so there is no timer, no event and no file.
  EXPECT_FALSE(s.remove("nothing"));
  Store other = open("other.json");
  other.set("x", 1);
  ASSERT_TRUE(eventually([&] { return fs::exists(file().parent_path() / "other.json"); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(file()));
  auto events = wait_events(1);
  // The only event is from other.set; the failed remove emitted nothing.
  ASSERT_EQ(events.size(), 1u);  // only the other store's set
  EXPECT_EQ(events[0].payload["key"], "x");
}

TEST_F(StoreTest, ChangeEvents) {
  Store s = open();
  s.set("k", Json{{"a", 1}});
  EXPECT_TRUE(s.remove("k"));
  auto events = wait_events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "store://change");
  // Comparing dumps checks exact key order and the null resourceId, not just equal content.
  EXPECT_EQ(events[0].payload.dump(),
            Json({{"path", file().string()}, {"resourceId", nullptr}, {"key", "k"}, {"value", {{"a", 1}}},
                  {"exists", true}})
                .dump());
  EXPECT_EQ(events[1].payload.dump(),
            Json({{"path", file().string()}, {"resourceId", nullptr}, {"key", "k"}, {"value", nullptr},
                  {"exists", false}})
                .dump());
}

TEST_F(StoreTest, UnknownPathWithoutADataFolder) {
  // With neither variable set the data folder cannot be determined. HOME is restored before the
  // assertions, so a failing assertion cannot leave it unset.
  unsetenv("XDG_DATA_HOME");
  const char* home = getenv("HOME");
  const std::string saved = home ? home : "";
  unsetenv("HOME");
  auto s = app_->plugin<StorePlugin>().open(*app_, "dev.json");
  if (home) setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "unknown path");
}

// Four writers times 50 distinct keys gives 200 members. Saves every tenth iteration interleave
// with sets from other threads, and the final save must still hold all 200.
TEST_F(StoreTest, ConcurrentChangesAllReachTheFile) {
  Store s = open();
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        s.set("w" + std::to_string(w) + "_" + std::to_string(i), i);
        if (i % 10 == 0) (void)s.save();
      }
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_TRUE(s.save().ok());
  EXPECT_EQ(Json::parse(read_all(file())).size(), 200u);
}

}  // namespace
}  // namespace qm
