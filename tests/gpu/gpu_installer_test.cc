// The GPU-library installation end to end: the real command, the real `curl`
// and a loopback release host serving real archives.
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/testing/sandbox.h"
#include "src/testing/test_app.h"
#include "tests/gpu/archive_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::file;
using testing::Sandbox;
using testing::tree;

// The release host's archive address is redirected by its handler to kBlobPath. A successful
// install requests exactly these two paths, in this order.
constexpr const char* kArchivePath = "/ollama/ollama/releases/download/v0.21.0/ollama-linux-amd64.tgz";
constexpr const char* kBlobPath = "/release-assets/ollama-linux-amd64.tgz";

// Returns the event's status member, or an empty string when it has none.
std::string status_of(const TestEvent& e) { return e.payload.value("status", std::string()); }
// An installation ends with either done or a status starting with error:, which carries its
// message after the colon.
bool is_last(const TestEvent& e) {
  const std::string s = status_of(e);
  return s == "done" || s.rfind("error:", 0) == 0;
}
// Events pile up across installations in one app, so this count tells how many have finished;
// install(nth) waits for it to reach nth.
size_t count_last(const std::vector<TestEvent>& events) {
  size_t n = 0;
  for (const auto& e : events) n += is_last(e) ? 1 : 0;
  return n;
}

// Deterministic bytes that gzip cannot shrink.
std::string noise(size_t n) {
  std::string out(n, '\0');
  // Each step shifts and xors the 64-bit state three times and keeps its low byte, so the same n
  // always gives the same bytes.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

class GpuInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = box_.root();
    // Both folders hold an apostrophe and a typographic quote.
    app_dir_ = root_ / "O'Brien\xE2\x80\x99s app";
    tmp_dir_ = root_ / "it's \xE2\x80\x98tmp\xE2\x80\x99";
    fs::create_directories(app_dir_);
    fs::create_directories(tmp_dir_);
    ::qm::testing::write_file(app_dir_ / "ollama", "#!/bin/sh\n");
    // TMPDIR points the installer at tmp_dir_, where archive() expects the download to be saved.
    box_.env().set("TMPDIR", tmp_dir_.string());
    box_.env().set("QUILLMERE_TEST_EXE_DIR", app_dir_.string());

    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(100);
    // The release address redirects, as the real host does, so the download
    // only works when redirections are followed.
    server_.Get(kArchivePath, [this](const httplib::Request& req, httplib::Response& res) {
      record(req.path);
      res.set_redirect(kBlobPath);
    });
    server_.Get(kBlobPath, [this](const httplib::Request& req, httplib::Response& res) {
      // The copy is taken under mu_ because the test thread may call serve() at any time; the call
      // itself runs without the lock.
      record(req.path);
      std::function<void(httplib::Response&)> serve;
      {
        std::lock_guard<std::mutex> lock(mu_);
        serve = serve_;
      }
      serve(res);
    });
    // Binding first makes a taken port fail SetUp right here, before any listening thread starts.
    ASSERT_TRUE(server_.bind_to_port("127.0.0.1", QM_TEST_RELEASE_PORT));
    server_thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits up to 3000 times 10 ms, 30 seconds, for the server thread to start listening.
    for (int i = 0; i < 3000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(server_.is_running());
  }

  void TearDown() override {
    // A content provider held in wait_released is let go first, so stop() and join() do not wait
    // out its 30-second timeout; the app is reset last.
    release();
    server_.stop();
    if (server_thread_.joinable()) server_thread_.join();
    app_.reset();
  }

  void record(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    paths_.push_back(path);
  }

  // The paths the release host was asked for so far (its handlers run on
  // server threads).
  std::vector<std::string> paths() {
    // Returns a copy, so callers read it without holding mu_.
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }

  // What the release host answers for the archive from now on.
  void serve(std::function<void(httplib::Response&)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    // The new function takes effect from the next request for kBlobPath.
    serve_ = std::move(fn);
  }
  void serve_archive(std::string bytes) {
    // The bytes are moved into the handler once and sent again on every request.
    serve([bytes = std::move(bytes)](httplib::Response& res) { res.set_content(bytes, "application/gzip"); });
  }

  // Lets a held download go on.
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    // The flag is never cleared, so once released, every later wait returns at once.
    released_ = true;
    cv_.notify_all();
  }
  bool wait_released() {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns true when released and false after 30 seconds; false makes the waiting content
    // provider return false, which ends the transfer.
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
  }

  TestApp& app() {
    // The app starts on first use, after SetUp has set TMPDIR and the program folder in the
    // sandbox's environment.
    if (!app_) app_.emplace();
    return *app_;
  }

  // Starts one installation and waits for its last event; answers all
  // events so far.
  std::vector<TestEvent> install(size_t nth = 1) {
    // The call answers at once with null; the progress comes only as events.
    auto reply = app().call("ollama_install_gpu_libs");
    EXPECT_TRUE(reply.has_value() && reply->ok && reply->value.is_null());
    // nth counts all finished installations so far, so a second install on the same app passes 2.
    EXPECT_TRUE(app().wait_for_events([&](const auto& ev) { return count_last(ev) >= nth; }));
    return app().events();
  }

  // The events of one installation are well formed: all "ollama_gpu_progress"
  // with the members in order, "downloading" 0 first, "downloading" at the
  // first poll next, exactly one last event, at the end.
  void expect_well_formed(const std::vector<TestEvent>& events) {
    // An installation yields at least three events: the opening downloading 0, one more
    // downloading, and the last event.
    ASSERT_GE(events.size(), 3u);
    for (const auto& e : events) {
      EXPECT_EQ(e.name, "ollama_gpu_progress");
      ASSERT_EQ(e.payload.size(), 3u);
      // Iterating the payload checks the members' order as well as their names.
      auto it = e.payload.begin();
      EXPECT_EQ(it.key(), "status");
      EXPECT_EQ((++it).key(), "downloaded_mb");
      EXPECT_EQ((++it).key(), "total_mb");
      // total_mb is 2000 in every event, whatever the size of the archive actually served.
      EXPECT_EQ(e.payload["total_mb"], 2000);
    }
    EXPECT_EQ(events[0].payload.dump(), R"({"status":"downloading","downloaded_mb":0,"total_mb":2000})");
    EXPECT_EQ(status_of(events[1]), "downloading");
    EXPECT_EQ(count_last(events), 1u);
    EXPECT_TRUE(is_last(events.back()));
  }

  std::vector<std::string> statuses(const std::vector<TestEvent>& events) {
    // Collapses runs of the same status, so downloading, downloading, extracting, done gives
    // downloading, extracting, done.
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (out.empty() || out.back() != status_of(e)) out.push_back(status_of(e));
    }
    return out;
  }

  fs::path archive() const { return tmp_dir_ / "ollama-gpu-libs.zip"; }
  fs::path gpu_libs() const { return app_dir_ / "lib" / "ollama"; }

  Sandbox box_;
  fs::path root_, app_dir_, tmp_dir_;
  std::optional<TestApp> app_;
  httplib::Server server_;
  std::thread server_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::function<void(httplib::Response&)> serve_;
  std::vector<std::string> paths_;
};

TEST_F(GpuInstallerTest, InstallsTheGpuTreeAndRemovesTheArchive) {
  ::qm::testing::write_file(gpu_libs() / "libggml-base.so", "old");
  ::qm::testing::write_file(gpu_libs() / "keep.txt", "keep");
  serve_archive(testing::archive_bytes({
      file("bin/ollama", "program"),
      testing::dir("lib/ollama/"),
      file("lib/ollama/libggml-base.so", "new"),
      file("lib/ollama/cuda_v12/libggml-cuda.so", "cuda"),
      file("LIB/OLLAMA/cuda_v13/libcublas.so.13", "caps"),
      file("lib/ollama/../../escaped.txt", "x"),
      file("lib/ollama/../../../escaped.txt", "x"),
      file("other/lib/ollama/x.so", "x"),
  }));
  EXPECT_EQ(app().call("ollama_gpu_libs_installed")->value, Json(false));

  const auto events = install();
  expect_well_formed(events);
  EXPECT_EQ(statuses(events), (std::vector<std::string>{"downloading", "extracting", "done"}));
  for (const auto& e : events) {
    if (status_of(e) == "extracting") {
      // Extraction is reported at the full 2000 megabytes, although the archive served is far
      // smaller.
      EXPECT_EQ(e.payload["downloaded_mb"], 2000);
    }
  }
  EXPECT_EQ(events.back().payload.dump(), R"({"status":"done","downloaded_mb":2000,"total_mb":2000})");

  // Two requests are made: the redirecting release address, then the blob it points to, which
  // shows that the redirect was followed.
  EXPECT_EQ(paths(), (std::vector<std::string>{kArchivePath, kBlobPath}));
  EXPECT_FALSE(fs::exists(archive()));
  EXPECT_EQ(tree(gpu_libs()), (std::vector<std::string>{"cuda_v12", "cuda_v12/libggml-cuda.so", "cuda_v13",
                                                        "cuda_v13/libcublas.so.13", "keep.txt",
                                                        "libggml-base.so"}));
  EXPECT_EQ(::qm::testing::read_file(gpu_libs() / "libggml-base.so"), "new");
  EXPECT_EQ(::qm::testing::read_file(gpu_libs() / "cuda_v13" / "libcublas.so.13"), "caps");
  EXPECT_EQ(::qm::testing::read_file(gpu_libs() / "keep.txt"), "keep");
  // Neither escaping name nor the bin/ entry outside the tree was written next to the app or the
  // root.
  EXPECT_FALSE(fs::exists(app_dir_ / "escaped.txt"));
  EXPECT_FALSE(fs::exists(root_ / "escaped.txt"));
  EXPECT_FALSE(fs::exists(app_dir_ / "bin"));
  EXPECT_EQ(app().call("ollama_gpu_libs_installed")->value, Json(true));
}

TEST_F(GpuInstallerTest, ReportsTheDownloadedMegabytesWhileCurlRuns) {
  const std::string big = noise(3'000'000);
  const std::string bytes = testing::archive_bytes({file("lib/ollama/big.so", big)});
  // noise does not compress, so the archive holds more than 2,600,000 bytes and the transfer
  // cannot finish within the first 2,500,000.
  ASSERT_GT(bytes.size(), 2'600'000u);
  // The first 2,500,000 bytes go out at once; the rest once the test has
  // seen them reported as 2 megabytes.
  serve([this, bytes](httplib::Response& res) {
    res.set_content_provider(bytes.size(), "application/gzip",
                             [this, bytes](size_t offset, size_t, httplib::DataSink& sink) {
                               // Chunks of at most 64 KiB stop exactly at hold. From 0 that is 38
                               // full chunks (2,490,368 bytes) and one of 9,632, so the next
                               // call's offset equals hold and waits for release.
                               const size_t hold = 2'500'000;
                               if (offset == hold && !wait_released()) return false;
                               // Past hold, the provider goes on in 64 KiB chunks up to the end of
                               // the archive.
                               const size_t end = offset < hold ? hold : bytes.size();
                               const size_t n = std::min<size_t>(end - offset, 64 * 1024);
                               return sink.write(bytes.data() + offset, n);
                             });
  });
  auto reply = app().call("ollama_install_gpu_libs");
  ASSERT_TRUE(reply.has_value() && reply->ok);
  // Waits until the 2,500,000 received bytes are reported as 2 megabytes; only then is the rest of
  // the archive let through.
  const bool saw_two = app().wait_for_events([](const auto& ev) {
    for (const auto& e : ev) {
      if (status_of(e) == "downloading" && e.payload["downloaded_mb"] == 2) return true;
    }
    return false;
  });
  // The download is released before the assertion, so the held transfer is let go even when the
  // wait timed out.
  release();
  ASSERT_TRUE(saw_two);
  ASSERT_TRUE(app().wait_for_events([](const auto& ev) { return count_last(ev) == 1; }));

  const auto events = app().events();
  expect_well_formed(events);
  uint64_t last_mb = 0;
  for (const auto& e : events) {
    if (status_of(e) != "downloading") continue;
    const uint64_t mb = e.payload["downloaded_mb"];
    // Counts never go down, and they stay at or below 3 for an archive a little over 3,000,000
    // bytes.
    EXPECT_GE(mb, last_mb);
    EXPECT_LE(mb, 3u);
    last_mb = mb;
  }
  EXPECT_EQ(status_of(events.back()), "done");
  EXPECT_EQ(::qm::testing::read_file(gpu_libs() / "big.so"), big);
  EXPECT_FALSE(fs::exists(archive()));
}

TEST_F(GpuInstallerTest, ADownloadCutShortFailsAndALaterOneSucceeds) {
  serve([](httplib::Response& res) {
    // The response announces 5,000,000 bytes but sends only 100,000 before the provider gives up,
    // so curl sees a truncated transfer.
    const std::string head = noise(100'000);
    res.set_content_provider(5'000'000, "application/gzip",
                             [head](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= head.size()) return false;  // the connection drops
                               return sink.write(head.data() + offset, head.size() - offset);
                             });
  });
  auto events = install();
  expect_well_formed(events);
  EXPECT_EQ(statuses(events), (std::vector<std::string>{"downloading", "error:curl failed"}));
  // 100,000 bytes are reported as 0 megabytes.
  EXPECT_EQ(events.back().payload.dump(), R"({"status":"error:curl failed","downloaded_mb":0,"total_mb":2000})");
  EXPECT_TRUE(fs::exists(archive())) << "the partial download stays where curl left it";
  EXPECT_FALSE(fs::exists(gpu_libs()));

  serve_archive(testing::archive_bytes({file("lib/ollama/cuda_v12/a.so", "a")}));
  // The first installation's events are still in the app, so this waits for the second last event.
  events = install(2);
  EXPECT_EQ(status_of(events.back()), "done");
  EXPECT_EQ(::qm::testing::read_file(gpu_libs() / "cuda_v12" / "a.so"), "a");
  EXPECT_FALSE(fs::exists(archive()));
}

TEST_F(GpuInstallerTest, AnErrorPageSavedByCurlFailsInTheExtraction) {
  // Without --fail, curl saves the error page and exits 0.
  serve([](httplib::Response& res) {
    res.status = 404;
    res.set_content("Not Found", "text/plain");
  });
  const auto events = install();
  expect_well_formed(events);
  // The statuses are downloading, extracting and an error: status: the download counts as
  // finished, and then the saved page fails to extract.
  EXPECT_EQ(statuses(events).size(), 3u);
  EXPECT_EQ(statuses(events)[1], "extracting");
  const std::string last = status_of(events.back());
  EXPECT_EQ(last.rfind("error:", 0), 0u);
  EXPECT_GT(last.size(), 6u) << "the status carries the extraction's message";
  // The nine-byte page rounds down to 0 megabytes.
  EXPECT_EQ(events.back().payload["downloaded_mb"], 0);
  // The archive file is removed after a failed extraction as well as after a successful one; only
  // a failed download keeps it.
  EXPECT_FALSE(fs::exists(archive()));
  EXPECT_FALSE(fs::exists(gpu_libs()));
}

// The archive's folder may be shared with other users (/tmp): whatever holds
// the archive path and is not a file of this user's is never written
// through, into or over; the installation ends with an "error:" status
// before anything is downloaded. A file of this user's is replaced.
TEST_F(GpuInstallerTest, AnArchivePathHeldByALinkAFolderOrAnotherUsersFileIsLeftAlone) {
  serve_archive(testing::archive_bytes({file("lib/ollama/cuda_v12/a.so", "a")}));
  const fs::path victim = root_ / "victim.txt";
  ::qm::testing::write_file(victim, "precious");
  const fs::path through = root_ / "made-through-the-link";
  // Each case plants something at the archive path, then checks that it is still there as it was.
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::function<void()> expect_untouched;
  };
  const Case cases[] = {
      {"a link to a file",
       [&] { fs::create_symlink(victim, archive()); },
       [&] {
         EXPECT_TRUE(fs::is_symlink(archive()));
         EXPECT_EQ(::qm::testing::read_file(victim), "precious");
       }},
      {"a link to nothing yet",
       [&] { fs::create_symlink(through, archive()); },
       [&] {
         EXPECT_TRUE(fs::is_symlink(archive()));
         EXPECT_FALSE(fs::exists(through));
       }},
      {"a folder",
       [&] { ::qm::testing::write_file(archive() / "inside", "x"); },
       [&] { EXPECT_EQ(::qm::testing::read_file(archive() / "inside"), "x"); }},
      {"another user's file",
       [&] {
         ::qm::testing::write_file(archive(), "theirs");
         // Gives the file an owner other than the effective user, while the group stays the user's
         // own.
         ASSERT_EQ(::chown(archive().c_str(), ::geteuid() + 4242, ::getegid()), 0);
       },
       [&] { EXPECT_EQ(::qm::testing::read_file(archive()), "theirs"); }},
  };
  // Events accumulate in the one app, so each case waits for one more last event than the case
  // before.
  size_t installs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    const auto events = install(++installs);
    EXPECT_EQ(status_of(events.back()),
              "error:" + archive().string() + ": already exists as a link, a folder or another user's file");
    // The event before the error is still downloading, so the refusal comes before extraction.
    EXPECT_EQ(status_of(events[events.size() - 2]), "downloading");
    c.expect_untouched();
    std::error_code ec;
    // The path is cleared so the next case plants at an empty path; ec keeps a failure from
    // throwing.
    fs::remove_all(archive(), ec);
  }
  // No case let a request reach the release host, so the check happens before the download starts.
  EXPECT_TRUE(paths().empty()) << "nothing was downloaded";
  EXPECT_FALSE(fs::exists(gpu_libs()));

  // A file of this user's, left by an earlier download, is replaced.
  ::qm::testing::write_file(archive(), "stale");
  const auto events = install(++installs);
  EXPECT_EQ(status_of(events.back()), "done");
  EXPECT_EQ(::qm::testing::read_file(gpu_libs() / "cuda_v12" / "a.so"), "a");
  EXPECT_FALSE(fs::exists(archive()));
}

}  // namespace
}  // namespace qm
