// The update loop of the test variant (feed on 127.0.0.1:FEED_PORT, the build
// folder's test key) run as a child process whose pause the test ends.
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/testing/sandbox.h"
#include "src/testing/test_app.h"
#include "src/update.h"
#include "tests/update/update_fixtures.h"

namespace qm::testing {
namespace {

constexpr const char* kPause = "pause 3600000";  // one hour, in milliseconds

class UpdateLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(TEST_UPDATE_SECKEY).empty()) GTEST_SKIP() << "the test variant's key was given, not made";
    tmp_ = dir_.path() / "tmp";
    fs::create_directories(tmp_);
    marker_ = dir_.path() / "installer-ran";
    installer_ = "#!/bin/sh\necho ran > '" + marker_.string() + "'\n";
  }
  void TearDown() override {
    if (host_.pid() > 0) {
      auto st = host_.try_wait();
      if (st.ok() && !st->has_value()) {
        (void)host_.kill();
        (void)host_.wait();
      }
    }
  }

  // Starts the loop in a child with its own home and temporary folder.
  void start_host() {
    SpawnOptions o;
    o.in = Stdio::kPipe;
    o.out = Stdio::kPipe;
    const std::string home = (dir_.path() / "home").string();
    o.env = {{"HOME", home},
             {"XDG_DATA_HOME", home + "/data"},
             {"XDG_CACHE_HOME", home + "/cache"},
             {"TMPDIR", tmp_.string()}};
    auto child = spawn_process(UPDATE_HOST, {"loop"}, o);
    ASSERT_TRUE(child.ok()) << child.error();
    host_ = std::move(child).value();
    in_ = host_.take_stdin();
    out_ = host_.take_stdout();
  }

  // The loop's next line: it pauses for one hour after each attempt.
  void expect_pause() {
    auto line = read_line(out_.get());
    ASSERT_TRUE(line.has_value()) << "the loop did not pause";
    EXPECT_EQ(*line, kPause);
  }

  // Ends the pause: the next attempt starts.
  void fire() { ASSERT_EQ(::write(in_.get(), "fire\n", 5), 5); }

  void expect_running() {
    auto st = host_.try_wait();
    ASSERT_TRUE(st.ok());
    EXPECT_FALSE(st->has_value()) << "the program ended";
  }

  void expect_nothing_installed() {
    EXPECT_TRUE(list_dir(tmp_).empty());
    EXPECT_FALSE(fs::exists(marker_));
  }

  std::string signed_by_test_key(const std::string& bytes, bool legacy = false) {
    auto sig = minisign_sign(TEST_UPDATE_SECKEY, bytes, legacy);
    EXPECT_TRUE(sig.ok()) << sig.error();
    return sig.ok() ? to_base64(*sig) : "";
  }

  TempDir dir_;
  fs::path tmp_, marker_;
  std::string installer_;
  Child host_;
  UniqueFd in_, out_;
};

TEST_F(UpdateLoop, SameOrOlderVersionDownloadsNothingAndAsksAgainAfterThePause) {
  FeedServer feed(FEED_PORT);
  ASSERT_TRUE(feed.listening());
  feed.set_package(installer_);
  feed.set_feed(feed_json("1.0.16", feed.package_url(), signed_by_test_key(installer_)));
  start_host();

  // The first attempt comes at once; the pause starts once it has ended.
  expect_pause();
  EXPECT_EQ(feed.feed_requests(), 1);

  feed.set_feed(feed_json("1.0.15", feed.package_url(), signed_by_test_key(installer_)));
  fire();
  expect_pause();
  EXPECT_EQ(feed.feed_requests(), 2);

  EXPECT_EQ(feed.package_requests(), 0);
  expect_running();
  expect_nothing_installed();
}

TEST_F(UpdateLoop, UnreachableFeedChangesNothing) {
  // Nothing listens on the feed's port.
  start_host();
  expect_pause();
  fire();
  expect_pause();
  expect_running();
  expect_nothing_installed();
}

TEST_F(UpdateLoop, RejectedPackagesAreDownloadedEveryHourAndNeverInstalled) {
  TempDir other;
  ASSERT_TRUE(make_key_pair(other.path(), "other").ok());
  auto other_sig = minisign_sign((other.path() / "other.key").string(), installer_);
  ASSERT_TRUE(other_sig.ok());
  std::string flipped = installer_;
  flipped[flipped.size() - 2] ^= 0x01;

  struct Case {
    const char* name;
    std::string package;
    int status;
    std::string signature;
  };
  const Case cases[] = {
      {"signed by another key", installer_, 200, to_base64(*other_sig)},
      {"a flipped byte in the package", flipped, 200, signed_by_test_key(installer_)},
      {"a signature that is no minisign file", installer_, 200, to_base64("garbage\n")},
      {"the package answered 404", installer_, 404, signed_by_test_key(installer_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedServer feed(FEED_PORT);
    ASSERT_TRUE(feed.listening());
    feed.set_package(c.package, c.status);
    feed.set_feed(feed_json("1.0.17", feed.package_url(), c.signature));
    start_host();
    expect_pause();
    EXPECT_EQ(feed.package_requests(), 1);
    fire();
    expect_pause();
    EXPECT_EQ(feed.feed_requests(), 2);
    EXPECT_EQ(feed.package_requests(), 2);
    for (const auto& accept : feed.package_accepts()) EXPECT_EQ(accept, "application/octet-stream");
    expect_running();
    expect_nothing_installed();
    TearDown();
  }
}

TEST_F(UpdateLoop, GoodUpdateStartsTheInstallerAndExits0) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    FeedServer feed(FEED_PORT);
    ASSERT_TRUE(feed.listening());
    feed.set_package(installer_);
    feed.set_feed(feed_json("1.0.17", feed.package_url(), signed_by_test_key(installer_, legacy)));
    start_host();

    auto status = wait_exit(host_);
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_EQ(status->code(), 0);
    // It ended during the first attempt, before any pause.
    EXPECT_EQ(read_line(out_.get(), std::chrono::seconds(5)), std::nullopt);

    // The installer runs on after the program ended.
    EXPECT_TRUE(eventually([&] { return read_file(marker_) == "ran\n"; }));
    const auto files = list_dir(tmp_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(read_file(files[0]), installer_);
    struct stat st;
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    fs::remove(marker_);
    fs::remove(files[0]);
  }
}

// A feed that takes the connection and never answers holds no worker of the
// runtime: as many asynchronous commands as there are workers all run at
// once (each waits until all of them have started) while the loop waits.
TEST(UpdateLoopStalledFeed, HoldsNoWorkerWhileTheFeedDoesNotAnswer) {
  if (std::string(TEST_UPDATE_SECKEY).empty()) GTEST_SKIP() << "the test variant's key was given, not made";
  Sandbox box;
  const fs::path started = box.root() / "started";
  fs::create_directories(started);
  TestApp t;
  const AppHandle app = t.app();
  const unsigned workers = runtime_worker_count();
  ASSERT_GT(workers, 0u);
  // The stand-in "ollama list" holds its worker until every list has started.
  box.write_program("ollama", "d='" + started.string() + "'\ntouch \"$d/$$\"\n"
                              "while [ \"$(ls \"$d\" | grep -c '^[0-9]')\" -lt " + std::to_string(workers) +
                              " ] && [ ! -e \"$d/release\" ]; do sleep 0.05; done\n"
                              "echo 'NAME ID SIZE MODIFIED'\n");

  FeedServer feed(FEED_PORT);
  ASSERT_TRUE(feed.listening());
  feed.set_gate(false);
  auto pauses = std::make_shared<std::atomic<int>>(0);
  app.spawn([app, pauses] {
    update_check_loop(app, [pauses](std::chrono::milliseconds, std::function<void()>) { ++*pauses; });
  });
  ASSERT_TRUE(eventually([&] { return feed.feed_arrivals() == 1; }));

  std::vector<std::optional<TestReply>> replies(workers);
  std::vector<std::thread> callers;
  for (unsigned i = 0; i < workers; ++i) {
    callers.emplace_back([&, i] { replies[i] = t.call("ollama_list", Json::object(), std::chrono::seconds(60)); });
  }
  const bool all_ran = eventually([&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(started)) n += std::isdigit(e.path().filename().string()[0]) ? 1 : 0;
    return n == workers;
  });
  // Lets every list end, also when not all of them could start.
  write_file(started / "release", "");
  for (auto& c : callers) c.join();
  EXPECT_TRUE(all_ran) << "a worker was held while the feed did not answer";
  for (const auto& r : replies) {
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ok) << r->value.dump();
  }
  EXPECT_EQ(*pauses, 0) << "the attempt ended before the feed answered";

  // Once the feed answers, the attempt ends and the loop pauses.
  feed.set_gate(true);
  EXPECT_TRUE(eventually([&] { return *pauses == 1; }));
  EXPECT_EQ(feed.feed_requests(), 1);
}

}  // namespace
}  // namespace qm::testing
