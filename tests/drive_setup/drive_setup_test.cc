// The wizard and the management API as the program runs them, on the test
// variant's management port (kMgmtPort) in a child process: the wizard's whole life, quit, and a port already taken.
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "runner_fixture.h"
#include "sidecar/tessivault-drive/config/config.h"
#include "sidecar/tessivault-drive/web/loopback_listener.h"
#include "sidecar/tessivault-drive/web/loopback_server.h"
#include "sidecar/tessivault-drive/testing/fake_asset_service.h"
#include "sidecar/tessivault-drive/testing/raw_http.h"

namespace tessivault::testing {
namespace {

// "127.0.0.1:<kMgmtPort>", and the address a browser is sent to.
std::string host_port() { return "127.0.0.1:" + std::to_string(kMgmtPort); }
// The trailing newline belongs to the browser_calls() text; comparing for equality again after the
// exit shows no second call was recorded.
std::string wizard_url() { return "http://" + host_port() + "\n"; }

// A fresh client is built for each call, and the body is sent as URL-encoded form data, so "%2F"
// arrives as "/".
httplib::Result post_form(const std::string& path, const std::string& body) {
  httplib::Client cli("127.0.0.1", kMgmtPort);
  return cli.Post(path.c_str(), body, "application/x-www-form-urlencoded");
}

// Holds the management port the way another program would.
class PortHolder {
 public:
  // listen_loopback binds the port at construction and holds it until this object is destroyed;
  // ok() is false when the bind failed.
  PortHolder() : listener_(listen_loopback(kMgmtPort)) {}
  bool ok() const { return listener_.ok(); }

 private:
  qm::Result<LoopbackListener> listener_;
};

using DriveSetup = RunnerTest;

TEST_F(DriveSetup, WizardOpensTheBrowserSavesAndEndsOnceAfterTwoSaves) {
  start_runner("setup");
  ASSERT_TRUE(wait_for_server()) << stderr_text();
  ASSERT_TRUE(wait_until([&] { return !browser_calls().empty(); })) << stderr_text();
  EXPECT_EQ(browser_calls(), wizard_url());

  // Both saves fall within the 500 ms before the wizard closes.
  auto first = post_form("/save", "token=first&mount_point=%2Fmnt%2Ft");
  auto second = post_form("/save", "token=second");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 200);
  EXPECT_NE(second->body.find("Tessivault Drive configured!"), std::string::npos);

  EXPECT_EQ(wait_for_exit(), std::optional<int>(0)) << stderr_text();
  EXPECT_EQ(browser_calls(), wizard_url());
  EXPECT_EQ(stderr_text(), "");
  use_runners_config();
  auto config = load_config();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->token, "second");
  EXPECT_EQ(config->mount_point, "/mnt/t");
  // The port is free again.
  PortHolder again;
  EXPECT_TRUE(again.ok());
}

TEST_F(DriveSetup, WithoutABrowserTheAddressIsWrittenToOpenByHand) {
  const std::string fake = root_ + "/bin/xdg-open";
  const std::string want = "tessivault-drive: no browser could be opened\n  Open http://" + host_port() +
                           " in a browser to set up the drive\n";
  struct Case {
    const char* what;
    const char* script;  // nullptr: no xdg-open anywhere on PATH
  } cases[] = {
      {"xdg-open finds no browser", "#!/bin/sh\necho 'xdg-open: no method available' >&2\nexit 3\n"},
      {"no xdg-open", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no fake xdg-open and no leftover stderr log, so the first case's
    // script and output cannot leak into the second.
    std::filesystem::remove(fake);
    std::filesystem::remove(root_ + "/stderr.log");
    if (c.script) {
      std::ofstream(fake) << c.script;
      // Without owner execute permission the script could not be run as xdg-open.
      std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    }
    start_runner("setup", /*system_path=*/false);
    ASSERT_TRUE(wait_for_server()) << stderr_text();
    // ends_with, not equality, because the fake script writes its own line to stderr before the
    // runner's message may follow.
    EXPECT_TRUE(wait_until([&] { return stderr_text().ends_with(want); })) << stderr_text();
    // The wizard still serves the address it gave.
    httplib::Client cli("127.0.0.1", kMgmtPort);
    auto page = cli.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // A GET to /quit ends the wizard here, while the page stays served until then.
    ASSERT_TRUE(cli.Get("/quit"));
    EXPECT_EQ(wait_for_exit(), std::optional<int>(0)) << stderr_text();
  }
}

TEST_F(DriveSetup, QuitEndsTheProcessWithZeroWithoutSaving) {
  struct Case {
    const char* mode;
    const char* method;
    int unknown_path_status;  // the wizard shows its page, the API has none
  };
  // An unknown path gets the wizard's page (200) in setup mode but 404 from the management API,
  // and each mode is sent /quit with a different method.
  for (const Case& c : {Case{"setup", "GET", 200}, Case{"mgmt", "POST", 404}}) {
    SCOPED_TRACE(c.mode);
    start_runner(c.mode);
    ASSERT_TRUE(wait_for_server()) << stderr_text();
    httplib::Client cli("127.0.0.1", kMgmtPort);
    auto unknown = cli.Get("/elsewhere");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, c.unknown_path_status);
    httplib::Request req;
    req.method = c.method;
    req.path = "/quit";
    auto r = cli.send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The body is JSON text even though the asserted Content-Type is text/plain.
    EXPECT_EQ(r->body, "{\"ok\":true}");
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(wait_for_exit(), std::optional<int>(0)) << stderr_text();
    // Quitting writes no config file in either mode.
    EXPECT_FALSE(std::filesystem::exists(root_ + "/config/TessivaultDrive/config.json"));
  }
}

// What `curl -X POST http://127.0.0.1:<port>/quit` sends: no body and no
// Content-Length.
TEST_F(DriveSetup, ABodylessPostQuits) {
  for (const char* mode : {"mgmt", "setup"}) {
    SCOPED_TRACE(mode);
    start_runner(mode);
    ASSERT_TRUE(wait_for_server()) << stderr_text();
    // The request has no body and no Content-Length header, and Connection: close ends the
    // exchange after one response.
    auto r = send_raw_request(kMgmtPort,
                            "POST /quit HTTP/1.1\r\nHost: " + host_port() + "\r\n"
                            "User-Agent: curl/7.88.1\r\nAccept: */*\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->headers;
    EXPECT_EQ(r->body, "{\"ok\":true}");
    // A runner still running is ended by TearDown.
    ASSERT_EQ(wait_for_exit(), std::optional<int>(0)) << stderr_text();
  }
}

// Each header set is sent alone, so each single sign of a request from elsewhere is enough to get
// 403.
TEST_F(DriveSetup, ForeignRequestsCannotQuit) {
  start_runner("mgmt");
  ASSERT_TRUE(wait_for_server()) << stderr_text();
  httplib::Client cli("127.0.0.1", kMgmtPort);
  for (const httplib::Headers& h :
       {httplib::Headers{{"Host", "attacker.example:" + std::to_string(kMgmtPort)}},
        httplib::Headers{{"Origin", "https://attacker.example"}},
        httplib::Headers{{"Sec-Fetch-Site", "cross-site"}}}) {
    auto r = cli.Get("/quit", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "forbidden\n");
  }
  // Still serving well after a quit would have ended it.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto st = runner_.try_wait();
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->has_value());
  EXPECT_TRUE(wait_for_server());
}

TEST_F(DriveSetup, WizardThatCannotListenEndsWithOne) {
  PortHolder other;
  ASSERT_TRUE(other.ok());
  start_runner("setup");
  // A wizard that cannot bind the port exits 1, prints only the bind error, and never tries to
  // open a browser.
  EXPECT_EQ(wait_for_exit(), std::optional<int>(1));
  EXPECT_EQ(stderr_text(),
            "setup server: listen tcp " + host_port() + ": bind: Address already in use "
            "(os error 98)\n");
  EXPECT_EQ(browser_calls(), "");
}

TEST_F(DriveSetup, ManagementThatCannotListenLeavesTheProcessRunning) {
  PortHolder other;
  ASSERT_TRUE(other.ok());
  start_runner("mgmt");
  // Unlike the wizard, the management server logs the same form of bind error and the process
  // keeps running; TearDown ends it.
  ASSERT_TRUE(wait_until([&] { return !stderr_text().empty(); }));
  EXPECT_EQ(stderr_text(),
            "mgmt server: listen tcp " + host_port() + ": bind: Address already in use "
            "(os error 98)\n");
  auto st = runner_.try_wait();
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->has_value());
}

}  // namespace
}  // namespace tessivault::testing
