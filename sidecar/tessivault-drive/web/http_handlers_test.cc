// The wizard's and the management API's handlers through real HTTP on a
// free loopback port (the fixed port's tests live in tests/drive_setup).
#include "sidecar/tessivault-drive/web/http_handlers.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/testing/files.h"
#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"
#include "sidecar/tessivault-drive/config/config.h"
#include "sidecar/tessivault-drive/web/mgmt_api.h"
#include "sidecar/tessivault-drive/web/setup_server.h"
#include "sidecar/tessivault-drive/testing/done_signal_probe.h"
#include "sidecar/tessivault-drive/testing/raw_http.h"

namespace tessivault {
namespace {

namespace fs = std::filesystem;

// Gives "" for a file that cannot be read, so a missing file compares as empty.
std::string read_file(const std::string& path) { return qm::testing::read_file(path).value_or(""); }
using qm::testing::write_file;

// A private configuration folder per test, and both servers on free ports.
class Servers : public ::testing::Test {
 protected:
  // Both variables point into the test's temporary folder before any server starts, so each test
  // works on its own configuration.
  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", root_ + "/config");
    env_.set("HOME", root_ + "/home");
    // Port 0 asks for a free port; port() reports the one chosen.
    auto wizard = SetupWizard::listen(0);
    ASSERT_TRUE(wizard.ok()) << wizard.error();
    wizard_ = std::move(*wizard);
    wizard_->start();
    auto mgmt = listen_management_api(0);
    ASSERT_TRUE(mgmt.ok()) << mgmt.error();
    mgmt_ = std::move(*mgmt);
    mgmt_->start(nullptr);
  }
  // The null checks cover a SetUp that stopped at a failed ASSERT before creating a server.
  void TearDown() override {
    if (wizard_) wizard_->close();
    if (mgmt_) mgmt_->close();
  }

  httplib::Client wizard() { return httplib::Client("127.0.0.1", wizard_->port()); }
  httplib::Client mgmt() { return httplib::Client("127.0.0.1", mgmt_->port()); }

  static httplib::Result post_form(httplib::Client& cli, const std::string& path,
                                  const std::string& body) {
    return cli.Post(path.c_str(), body, "application/x-www-form-urlencoded");
  }

  // Stores c as the configuration and returns it for later comparison.
  static Config saved(Config c) {
    EXPECT_TRUE(c.save().ok());
    return c;
  }
  // A load failure is recorded as a test failure and yields a default Config, so the caller's
  // comparisons still run.
  static Config load() {
    auto c = load_config();
    EXPECT_TRUE(c.ok()) << c.error();
    return c.ok() ? *c : Config{};
  }

  qm::testing::TempDir dir_;
  // root_ is declared after dir_, so dir_ is built first and root_ can read its path.
  const std::string root_ = dir_.path().string();
  qm::testing::ScopedEnv env_;
  std::unique_ptr<SetupWizard> wizard_;
  std::unique_ptr<LoopbackServer> mgmt_;
};

// An ASSERT in a void helper returns only from the helper, so a failed request skips just that
// helper's remaining checks.
void expect_reply(const httplib::Result& r, int status, const std::string& body,
                 const std::string& content_type) {
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, status);
  EXPECT_EQ(r->body, body);
  EXPECT_EQ(r->get_header_value("Content-Type"), content_type);
}

// The content type the tests expect for every error reply.
const char kText[] = "text/plain; charset=utf-8";

TEST_F(Servers, SaveAndPinRefuseOtherMethods) {
  // Both servers answer /pin, so both must refuse GET and PUT with 405.
  for (int port : {wizard_->port(), mgmt_->port()}) {
    httplib::Client cli("127.0.0.1", port);
    expect_reply(cli.Get("/pin?path=/a/b&action=pin"), 405, "method not allowed\n", kText);
    expect_reply(cli.Put("/pin", "path=/a/b&action=pin", "application/x-www-form-urlencoded"),
                405, "method not allowed\n", kText);
  }
  auto w = wizard();
  expect_reply(w.Get("/save?token=t"), 405, "method not allowed\n", kText);
  expect_reply(w.Delete("/save"), 405, "method not allowed\n", kText);
  // A refused save neither signals the wizard nor creates the configuration file.
  EXPECT_FALSE(wizard_->done().given());
  EXPECT_FALSE(fs::exists(config_file_path()));
  // Status is served for any method.
  auto status = w.Delete("/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
}

TEST_F(Servers, SaveChangesOnlyTheFilledFields) {
  Config before = saved({"tok-1", "/l", "/m", "https://api.example", {"/F/a", "/F/b"}});
  auto w = wizard();
  // Every field except mount_point is sent empty, so only the mount point may change. %2F decodes
  // to "/" and %20 to a blank.
  auto r = post_form(w, "/save", "token=&local_folder=&mount_point=%2Fnew%20mount&api_url=");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html");
  EXPECT_NE(r->body.find("Tessivault Drive configured!"), std::string::npos);
  // The expected result is the stored configuration with only the mount point replaced.
  Config after = before;
  after.mount_point = "/new mount";
  EXPECT_EQ(load(), after);
}

TEST_F(Servers, SaveReadsBodyBeforeQuery) {
  auto w = wizard();
  // token appears in both the body and the query, so the body's value wins. api_url comes only
  // from the query.
  auto r = w.Post("/save?token=from-query&api_url=http%3A%2F%2Fq.example",
                  "token=from-body&local_folder=%2Fhome%2Fx", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  Config c = load();
  EXPECT_EQ(c.token, "from-body");
  EXPECT_EQ(c.local_folder, "/home/x");
  EXPECT_EQ(c.api_url, "http://q.example");
  // No mount point was sent, so the default stays.
  EXPECT_EQ(c.mount_point, default_mount_point());
  // The token never reaches the file in the clear.
  EXPECT_EQ(read_file(config_file_path()).find("from-body"), std::string::npos);
}

TEST_F(Servers, SaveWithMalformedFormIs400) {
  auto w = wizard();
  // A bad escape in the body ("%zz") and a truncated one in the query ("%4") both give 400 before
  // anything is written.
  expect_reply(post_form(w, "/save", "token=%zz"), 400, "bad form\n", kText);
  expect_reply(w.Post("/save?token=%4", "", "application/x-www-form-urlencoded"), 400,
              "bad form\n", kText);
  EXPECT_FALSE(fs::exists(config_file_path()));
}

TEST_F(Servers, TwoSavesBothAnswerAndSignalOnce) {
  auto w = wizard();
  // The requests are sequential, so the second save overwrites the first token.
  auto a = post_form(w, "/save", "token=first");
  auto b = post_form(w, "/save", "token=second");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(load().token, "second");
  // Two successful saves start the delayed give only once.
  EXPECT_EQ(testing::DoneSignalProbe::delayed_starts(wizard_->done()), 1);
  // 20 s is only an upper bound on the 500 ms delay.
  EXPECT_TRUE(wizard_->done().wait_for(std::chrono::seconds(20)));
}

TEST_F(Servers, PinAndUnpin) {
  saved({"tok", "/l", "/m", "u", {}});
  auto m = mgmt();
  // The encoded and the plain path both decode to /F/a, so the second pin is a duplicate and the
  // list keeps one entry.
  expect_reply(post_form(m, "/pin", "path=%2FF%2Fa&action=pin"), 200, "{\"ok\":true}",
              "application/json");
  expect_reply(post_form(m, "/pin", "path=/F/a&action=pin"), 200, "{\"ok\":true}",
              "application/json");
  expect_reply(post_form(m, "/pin", "path=/F/b&action=pin"), 200, "{\"ok\":true}",
              "application/json");
  EXPECT_EQ(load().pinned, (std::vector<std::string>{"/F/a", "/F/b"}));

  // Unpinning a path not pinned succeeds and rewrites the same record (the
  // protected token gets a fresh nonce, so compare all but its bytes).
  auto without_token = [] {
    // ordered_json keeps the file's key order, so the two dumps can be compared as text.
    auto j = nlohmann::ordered_json::parse(read_file(config_file_path()));
    j.erase("token");
    return j.dump(2);
  };
  std::string before = without_token();
  Config loaded_before = load();
  // /F/A differs from /F/a in case, so nothing is unpinned.
  expect_reply(post_form(m, "/pin", "path=/F/A&action=unpin"), 200, "{\"ok\":true}",
              "application/json");
  EXPECT_EQ(without_token(), before);
  EXPECT_EQ(load(), loaded_before);

  auto w = wizard();  // the wizard answers "/pin" too
  expect_reply(post_form(w, "/pin", "path=/F/a&action=unpin"), 200, "{\"ok\":true}",
              "application/json");
  EXPECT_EQ(load().pinned, (std::vector<std::string>{"/F/b"}));
  expect_reply(post_form(m, "/pin", "path=/F/b&action=unpin"), 200, "{\"ok\":true}",
              "application/json");
  // Once the list is empty, the file has no "pinned" key at all, and the token still loads.
  auto json = nlohmann::json::parse(read_file(config_file_path()));
  EXPECT_FALSE(json.contains("pinned")) << json.dump();
  EXPECT_EQ(load().token, "tok");
}

// `curl -X POST URL` sends a POST with neither a body nor a Content-Length:
// it has an empty body and reaches its handler like any other request.
TEST_F(Servers, APostWithoutBodyOrLengthReachesItsHandler) {
  saved({"tok", "/l", "/m", "u", {}});
  // Sends a request with no body and no Content-Length. "Connection: close" makes the server end
  // the connection, which is where send_raw_request stops reading.
  auto bodyless = [](int port, const std::string& target) {
    return testing::send_raw_request(port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                             std::to_string(port) +
                                             "\r\nConnection: close\r\n\r\n");
  };
  // SCOPED_TRACE adds the port to any failure inside the loop.
  for (int port : {mgmt_->port(), wizard_->port()}) {
    SCOPED_TRACE(port);
    auto status = bodyless(port, "/status");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->status, 200) << status->headers;
    EXPECT_EQ(status->body,
              R"({"status":"running","mount":"/m","local":"/l","configured":true})");
  }
  // Without a body, path and action come from the query.
  auto pin = bodyless(mgmt_->port(), "/pin?path=%2FF%2Fa&action=pin");
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(pin->status, 200) << pin->headers;
  EXPECT_EQ(pin->body, "{\"ok\":true}");
  EXPECT_EQ(load().pinned, std::vector<std::string>{"/F/a"});
  // Without the form values the handler answers its own error.
  auto empty = bodyless(wizard_->port(), "/pin");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->status, 400);
  EXPECT_EQ(empty->body, "path required\n");
}

TEST_F(Servers, PinPathIsCheckedBeforeTheActionAndTheConfiguration) {
  auto m = mgmt();
  // A missing or empty path is reported before a bad action.
  expect_reply(post_form(m, "/pin", "action=toggle"), 400, "path required\n", kText);
  expect_reply(post_form(m, "/pin", "path=&action=pin"), 400, "path required\n", kText);
  expect_reply(post_form(m, "/pin", "path=/F/a&action=toggle"), 400,
              "action must be pin or unpin\n", kText);
  // A missing action is treated like a wrong one.
  expect_reply(post_form(m, "/pin", "path=/F/a"), 400, "action must be pin or unpin\n", kText);
  // A malformed form is read as far as it goes.
  expect_reply(m.Post("/pin?x=%&path=/F/c&action=pin", "", "application/x-www-form-urlencoded"),
              200, "{\"ok\":true}", "application/json");
  EXPECT_EQ(load().pinned, std::vector<std::string>{"/F/c"});

  // The truncated JSON makes every load_config fail from here on.
  write_file(config_file_path(), "{\"token\": ");
  // The path check still answers 400 while the file is broken.
  expect_reply(post_form(m, "/pin", "path=&action=toggle"), 400, "path required\n", kText);
  auto err = load_config();
  ASSERT_FALSE(err.ok());
  // With a path given, the load failure comes before the action check, so the 500 carries the
  // loader's text.
  expect_reply(post_form(m, "/pin", "path=/F/a&action=toggle"), 500, err.error() + "\n", kText);
}

TEST_F(Servers, MalformedConfigurationIs500WithTheDecodersText) {
  write_file(config_file_path(), "{not json");
  auto err = load_config();
  ASSERT_FALSE(err.ok());
  const std::string want = err.error() + "\n";
  // The page names the file to fix or delete.
  EXPECT_EQ(want.rfind(config_file_path() + ": ", 0), 0u) << want;
  auto w = wizard();
  auto m = mgmt();
  expect_reply(w.Get("/"), 500, want, kText);
  expect_reply(post_form(w, "/save", "token=t"), 500, want, kText);
  expect_reply(w.Get("/status"), 500, want, kText);
  expect_reply(m.Get("/status"), 500, want, kText);
  expect_reply(post_form(m, "/pin", "path=/F/a&action=pin"), 500, want, kText);
  // No handler rewrote the broken file.
  EXPECT_EQ(read_file(config_file_path()), "{not json");
  // The failed save did not start the delayed signal.
  EXPECT_EQ(testing::DoneSignalProbe::delayed_starts(wizard_->done()), 0);
}

TEST_F(Servers, StatusLine) {
  auto m = mgmt();
  auto before = m.Get("/status");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->get_header_value("Content-Type"), "application/json");
  auto json = nlohmann::json::parse(before->body);
  // With nothing stored, the status reports the default mount point and local folder and
  // configured false.
  EXPECT_EQ(json, nlohmann::json::parse(
                      nlohmann::json{{"status", "running"},
                                     {"mount", default_mount_point()},
                                     {"local", default_local_folder()},
                                     {"configured", false}}
                          .dump()));
  auto w = wizard();
  // T%3A decodes to "T:" and %22 to a double quote, which the JSON reply must escape with a
  // backslash.
  ASSERT_TRUE(post_form(w, "/save", "token=abc&mount_point=T%3A&local_folder=%2Fh%2F%22q%22"));
  expect_reply(m.Get("/status"), 200,
              R"({"status":"running","mount":"T:","local":"/h/\"q\"","configured":true})",
              "application/json");
}

TEST_F(Servers, UnknownPaths) {
  auto w = wizard();
  // The wizard answers every unknown GET path with the setup page.
  for (const char* path : {"/", "/nope", "/save/", "/status/x", "/index.html"}) {
    auto r = w.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_NE(r->body.find("<title>Tessivault Drive Setup</title>"), std::string::npos) << path;
  }
  auto m = mgmt();
  // The management API answers 404 for these paths, including /save, which only the wizard serves.
  for (const char* path : {"/", "/nope", "/save", "/status/"}) {
    auto r = m.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
  // A POST to /save on the management API writes no configuration.
  ASSERT_TRUE(post_form(m, "/save", "token=t"));
  EXPECT_FALSE(fs::exists(config_file_path()));
}

TEST_F(Servers, SetupPageShowsTheConfigurationEscaped) {
  // The local folder holds markup and the mount point an ampersand; the page must escape both.
  saved({"tok", "\"><script>x()</script>", "/m&n", "https://a.example", {}});
  auto w = wizard();
  auto r = w.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("value=\"&quot;&gt;&lt;script&gt;x()&lt;/script&gt;\""),
            std::string::npos);
  EXPECT_NE(r->body.find("value=\"/m&amp;n\""), std::string::npos);
  // No raw script tag appears anywhere in the page.
  EXPECT_EQ(r->body.find("<script>"), std::string::npos);
}

TEST_F(Servers, ForeignHostAndCrossSiteRequestsAre403BeforeAnyHandler) {
  const std::string own = "http://127.0.0.1:";
  struct Case {
    const char* what;
    httplib::Headers headers;
  };
  // Each case sends one foreign header: a Host other than the loopback address (with or without
  // the server's port), a cross-site Origin, or Sec-Fetch-Site set to cross-site.
  const Case cases[] = {
      {"foreign host", {{"Host", "evil.example"}}},
      {"foreign host, same port", {{"Host", "evil.example:" + std::to_string(wizard_->port())}}},
      {"cross-site origin", {{"Origin", "https://evil.example"}}},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}},
  };
  for (const auto& c : cases) {
    auto w = wizard();
    expect_reply(w.Post("/save", c.headers, "token=t", "application/x-www-form-urlencoded"), 403,
                "forbidden\n", kText);
    expect_reply(w.Get("/", c.headers), 403, "forbidden\n", kText);
    // /quit is refused before its handler runs, so the process keeps running.
    expect_reply(w.Get("/quit", c.headers), 403, "forbidden\n", kText);
    auto m = mgmt();
    expect_reply(m.Post("/pin", c.headers, "path=/a/b&action=pin",
                       "application/x-www-form-urlencoded"),
                403, "forbidden\n", kText);
    expect_reply(m.Get("/unknown", c.headers), 403, "forbidden\n", kText);
  }
  // No refused request saved anything or started the signal.
  EXPECT_FALSE(fs::exists(config_file_path()));
  EXPECT_EQ(testing::DoneSignalProbe::delayed_starts(wizard_->done()), 0);

  // The wizard's own form, as a browser posts it from the served page.
  auto w = wizard();
  // The Origin is the wizard's own loopback address and port, as a browser sends it from the
  // served page.
  httplib::Headers own_page{{"Origin", own + std::to_string(wizard_->port())},
                            {"Sec-Fetch-Site", "same-origin"}};
  auto r = w.Post("/save", own_page, "token=t", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(load().token, "t");
}

TEST_F(Servers, ClosedWizardRefusesRequestsOnOpenConnections) {
  auto w = wizard();
  // Keep-alive leaves the first connection open across the close.
  w.set_keep_alive(true);
  ASSERT_TRUE(w.Get("/status"));
  wizard_->close();
  auto r = w.Get("/status");
  // If the connection survived the close, the server answers 503 instead of serving the request.
  if (r) {
    EXPECT_EQ(r->status, 503);  // unless the connection is gone already
  }
  httplib::Client fresh("127.0.0.1", wizard_->port());
  // A short connect timeout makes the refused connection fail quickly.
  fresh.set_connection_timeout(5);
  EXPECT_FALSE(fresh.Get("/status"));
}

}  // namespace
}  // namespace tessivault
