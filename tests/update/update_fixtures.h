// Testing the updater: a private folder, packages signed by the real
// minisign program, a loopback update feed, and a child program's lines.
#pragma once

#include <httplib.h>
#include <poll.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "common/result.h"
#include "common/testing/eventually.h"
#include "common/testing/files.h"
#include "common/testing/temp_dir.h"

namespace qm::testing {

namespace fs = std::filesystem;

inline constexpr const char* kFeedPath = "/storage/v1/object/public/desktop-releases/latest.json";
inline constexpr const char* kPackagePath = "/releases/quillmere-1.0.17.run";

inline std::vector<fs::path> list_dir(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

inline std::string to_base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Makes a passwordless minisign key pair "<dir>/<name>.pub" and
// "<dir>/<name>.key"; the public-key file's text.
inline Result<std::string> make_key_pair(const fs::path& dir, const std::string& name) {
  const std::string base = (dir / name).string();
  auto r = run_process("minisign", {"-G", "-W", "-p", base + ".pub", "-s", base + ".key"});
  if (!r.ok()) return Err(r.error());
  if (!r->status.success()) return Err(r->err);
  auto text = read_file(base + ".pub");
  if (!text) return Err("no public key file");
  return *text;
}

// Signs `bytes` with the secret key file `seckey` (`legacy`: the "Ed" form);
// the signature file's text.
inline Result<std::string> minisign_sign(const std::string& seckey, const std::string& bytes, bool legacy = false) {
  TempDir tmp;
  const fs::path file = tmp.path() / "package";
  write_file(file, bytes);
  std::vector<std::string> args = {"-S", "-s", seckey, "-m", file.string(), "-x", file.string() + ".minisig"};
  if (legacy) args.push_back("-l");
  auto r = run_process("minisign", args);
  if (!r.ok()) return Err(r.error());
  if (!r->status.success()) return Err(r->err);
  auto sig = read_file(file.string() + ".minisig");
  if (!sig) return Err("no signature file");
  return *sig;
}

// A feed document offering `version` for Linux (and a Windows package).
inline std::string feed_json(const std::string& version, const std::string& url, const std::string& signature) {
  Json platforms = Json::object();
  platforms["windows-x86_64"] = {{"url", url + ".exe"}, {"signature", signature}};
  platforms["linux-x86_64"] = {{"url", url}, {"signature", signature}};
  return Json{{"version", version}, {"notes", "notes"}, {"pub_date", "2026-01-01T00:00:00Z"}, {"platforms", platforms}}
      .dump();
}

// A loopback update feed: answers kFeedPath with the feed and kPackagePath
// with the package, and counts what it was asked.
class FeedServer {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port).
  explicit FeedServer(int port = 0) {
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(100);
    server_.Get(kFeedPath, [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mu_);
      ++feed_arrivals_;
      cv_.wait(lock, [&] { return gate_open_ || stopping_; });
      ++feed_requests_;
      cv_.notify_all();
      res.status = feed_status_;
      res.set_content(feed_, "application/json");
    });
    server_.Get(kPackagePath, [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      package_accepts_.push_back(req.get_header_value("Accept"));
      cv_.notify_all();
      res.status = package_status_;
      res.set_content(package_, "application/octet-stream");
    });
    port_ = port == 0 ? server_.bind_to_any_port("127.0.0.1") : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ > 0) {
      thread_ = std::thread([this] { server_.listen_after_bind(); });
      // A stop that comes before the loop runs would be lost.
      eventually([this] { return server_.is_running(); }, std::chrono::seconds(10));
    }
  }
  ~FeedServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bool listening() const { return port_ > 0; }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string feed_url() const { return base() + kFeedPath; }
  std::string package_url() const { return base() + kPackagePath; }

  void set_feed(std::string body, int status = 200) {
    std::lock_guard<std::mutex> lock(mu_);
    feed_ = std::move(body);
    feed_status_ = status;
  }
  void set_package(std::string bytes, int status = 200) {
    std::lock_guard<std::mutex> lock(mu_);
    package_ = std::move(bytes);
    package_status_ = status;
  }
  // While closed, feed requests wait.
  void set_gate(bool open) {
    std::lock_guard<std::mutex> lock(mu_);
    gate_open_ = open;
    cv_.notify_all();
  }

  int feed_requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return feed_requests_;
  }
  // Feed requests that arrived, also those still held at the gate.
  int feed_arrivals() const {
    std::lock_guard<std::mutex> lock(mu_);
    return feed_arrivals_;
  }
  int package_requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(package_accepts_.size());
  }
  // The Accept header of each package request.
  std::vector<std::string> package_accepts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return package_accepts_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::string feed_ = "{}";
  int feed_status_ = 200;
  std::string package_;
  int package_status_ = 200;
  bool gate_open_ = true;
  bool stopping_ = false;
  int feed_requests_ = 0;
  int feed_arrivals_ = 0;
  std::vector<std::string> package_accepts_;
};

// The exit status of `child` once it ends, or nothing after `timeout`.
inline std::optional<ExitStatus> wait_exit(Child& child, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  std::optional<ExitStatus> status;
  eventually(
      [&] {
        auto st = child.try_wait();
        if (st.ok() && st->has_value()) status = **st;
        return status.has_value() || !st.ok();
      },
      timeout);
  return status;
}

// Reads one line from `fd` (without its line break); nothing at the end of
// the stream or after `timeout`.
inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace qm::testing
