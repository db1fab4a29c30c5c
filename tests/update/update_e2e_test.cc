// The real test variant program under Xvfb: a signed update ends it, and
// restart_app from its page starts it again.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/desktop_app.h"
#include "tests/update/update_fixtures.h"

namespace qm::testing {
namespace {

// The processes whose command line holds `marker` as an argument, wherever
// they were started from.
std::vector<pid_t> pids_with_argument(const std::string& marker) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = read_file(e.path() / "cmdline");
    if (cmdline && cmdline->find(std::string(1, '\0') + marker + '\0') != std::string::npos) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// The arguments after the program name of process `pid`.
std::vector<std::string> arguments_of(pid_t pid) {
  std::vector<std::string> args;
  auto raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!raw) return args;
  size_t start = raw->find('\0');
  while (start != std::string::npos && start + 1 < raw->size()) {
    const size_t end = raw->find('\0', start + 1);
    args.push_back(raw->substr(start + 1, end - start - 1));
    start = end;
  }
  return args;
}

TEST(UpdateE2E, SignedUpdateStartsTheInstallerAndTheProgramExits0) {
  if (std::string(TEST_UPDATE_SECKEY).empty()) GTEST_SKIP() << "the test variant's key was given, not made";
  TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  const fs::path marker = dir.path() / "installer-ran";
  const std::string installer = "#!/bin/sh\necho ran > '" + marker.string() + "'\n";
  auto sig = minisign_sign(TEST_UPDATE_SECKEY, installer);
  ASSERT_TRUE(sig.ok()) << sig.error();

  FeedServer feed(FEED_PORT);
  ASSERT_TRUE(feed.listening());
  feed.set_package(installer);
  feed.set_feed(feed_json("1.0.17", feed.package_url(), to_base64(*sig)));
  // The feed answers only once the page is up, so the start-up is seen whole.
  feed.set_gate(false);

  DesktopApp::Options options;
  options.env = {{"TMPDIR", tmp.string()}};
  auto app = DesktopApp::start(options);
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(eventually([&] { return (*app)->eval("return 1;").ok(); }));
  feed.set_gate(true);

  auto status = (*app)->wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_EQ(status->code(), 0);
  EXPECT_EQ(feed.feed_requests(), 1);
  EXPECT_EQ(feed.package_requests(), 1);
  EXPECT_TRUE(eventually([&] { return read_file(marker) == "ran\n"; }));
  const auto files = list_dir(tmp);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_file(files[0]), installer);
}

TEST(UpdateE2E, RestartFromThePageStartsANewProgramWithTheSameArguments) {
  // Nothing serves the feed: the update loop finds nothing.
  const std::string marker = "--restart-test-" + std::to_string(::getpid());
  DesktopApp::Options options;
  options.args = {marker, "two words", ""};
  auto started = DesktopApp::start(options);
  ASSERT_TRUE(started.ok()) << started.error();
  auto& app = *started;
  const pid_t old_pid = app->process().pid();

  // The call goes out after this evaluation has answered; a reply, if one
  // came, would be posted to the harness as an event.
  auto sent = app->eval(R"JS(
    const report = (v) => fetch('/__qm/event', { method: 'POST',
        body: JSON.stringify({ name: 'restart_reply', payload: String(v) }) });
    setTimeout(() => window.quillmere.invoke('restart_app', {}).then(report, report), 50);
    return null;)JS");
  ASSERT_TRUE(sent.ok()) << sent.error();

  auto status = app->wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_EQ(status->code(), 0);
  // The new program was started before the old one ended. It is not our
  // child: it is ended by its id when the test ends, whatever happens.
  struct KillOnExit {
    std::vector<pid_t> pids;
    ~KillOnExit() {
      for (pid_t p : pids) ::kill(p, SIGKILL);
    }
  } started_again{pids_with_argument(marker)};

  // The new program's page reports in and answers. A request that the old
  // page had open may swallow an evaluation sent before that, so ask again.
  Result<Json> href = Err("not asked");
  EXPECT_TRUE(eventually([&] {
    href = app->eval("return location.href;", std::chrono::seconds(3));
    return href.ok();
  }, std::chrono::seconds(60))) << href.error();
  EXPECT_EQ(href.ok() ? *href : Json(), Json(app->origin() + "/"));

  ASSERT_EQ(started_again.pids.size(), 1u);
  const pid_t new_pid = started_again.pids[0];
  EXPECT_NE(new_pid, old_pid);
  EXPECT_EQ(arguments_of(new_pid), options.args);
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(new_pid) + "/exe", ec), fs::path(QM_TEST_APP_BINARY));

  for (const auto& e : app->events()) EXPECT_NE(e.name, "restart_reply") << e.payload.dump();
}

}  // namespace
}  // namespace qm::testing
