#include "sidecar/tessivault-drive/testing/fake_asset_service.h"

#include <httplib.h>

#include "common/http_client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tessivault::testing {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Undoes the quoted-pair escapes ("\\x" -> "x") of a quoted header value.
std::string unquote(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A trailing lone backslash has nothing after it and is kept as is.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  // Examples: "/a/b" gives "/a", "/a" gives "/", and a path with no slash also gives the root "/".
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// With no slash rfind is npos, npos + 1 wraps to 0, and the whole string is the name.
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

constexpr char kMovedUpload[] = "/moved/upload";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fake asset service: %s\n", what);
  std::abort();
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  // Headers are stored lowercased, so lookups ignore case; an absent header and an empty one both
  // give "", which has_header tells apart.
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::has_header(const std::string& name) const {
  return headers.count(lower(name)) != 0;
}

struct FakeAssetService::Impl {
  struct Reply {
    int status = 200;
    std::string body;
    // Endless replies keep the response open after the body until the service stops.
    bool endless = false;
  };

  httplib::Server server;
  std::thread thread;

  // `mu` guards everything below; handlers never hold it while they send.
  mutable std::mutex mu;
  // Signalled on release_blobs, release_uploads, set_blob_mode and on stop.
  std::condition_variable cv;
  bool stopping = false;
  // The root listing always exists, which ends put_entry's recursion.
  std::map<std::string, std::vector<Entry>> folders{{"/", {}}};
  std::map<std::string, std::string> blobs;
  std::map<std::string, Reply> listing_replies;
  Reply quota_reply{200, R"({"quota_bytes":0,"used_bytes":0})"};
  Reply upload_reply{200, "ok"};
  int upload_redirect = 0;  // 0: uploads are not redirected
  BlobMode blob_mode = BlobMode::kHonourRanges;
  bool hold_blobs = false;
  // Count of blob requests blocked by hold_blobs, for tests to wait on.
  int blobs_waiting = 0;
  bool hold_uploads = false;
  bool hold_before_body = false;  // uploads are held before their body is read
  int uploads_waiting = 0;

  // Waits while uploads are held at this point (before or after the body).
  void wait_while_held(bool before_body) {
    std::unique_lock<std::mutex> lock(mu);
    // Only the point that hold_uploads chose blocks; the other call returns at once.
    if (hold_before_body != before_body) return;
    ++uploads_waiting;
    // Returns when released or when the service stops, so the destructor never waits on a held
    // upload.
    cv.wait(lock, [this] { return !hold_uploads || stopping; });
    --uploads_waiting;
  }
  int next_asset = 1;
  std::vector<RecordedRequest> requests;
  std::vector<ReceivedUpload> uploads;
  std::map<std::string, std::chrono::milliseconds> delays;  // by path prefix

  // Waits the delay set for `path`, if any (less when the service stops).
  void delay(const std::string& path) {
    std::unique_lock<std::mutex> lock(mu);
    std::chrono::milliseconds wait{0};
    // The longest delay among matching prefixes wins: with "/api" at 100 ms and "/api/dam" at 300
    // ms, "/api/dam/storage" waits 300 ms.
    for (const auto& [prefix, d] : delays) {
      if (path.rfind(prefix, 0) == 0) wait = std::max(wait, d);
    }
    // The predicate only looks at stopping, so the wait ends at the timeout or on shutdown.
    if (wait.count() > 0) cv.wait_for(lock, wait, [this] { return stopping; });
  }

  void record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    size_t q = req.target.find('?');
    if (q != std::string::npos) r.raw_query = req.target.substr(q + 1);
    // Lowercased names let header() ignore case; for repeated headers the last value iterated
    // wins.
    for (const auto& [name, value] : req.headers) r.headers[lower(name)] = value;
    r.body = req.body;
    r.remote_port = req.remote_port;
    // Built outside the lock; only the append needs mu.
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(std::move(r));
  }

  // Records the request; answers 401 unless it carries the bearer token.
  bool authorised(const httplib::Request& req, httplib::Response& res, const std::string& token) {
    // Recorded before the check, so rejected requests show up in requests() too.
    record(req);
    if (req.get_header_value("Authorization") == "Bearer " + token) return true;
    res.status = 401;
    res.set_content("unauthorized", "text/plain");
    return false;
  }

  // Adds or replaces `e` in `folder`; requires `mu`.
  void put_entry(const std::string& folder, const Entry& e) {
    // A folder not yet known also gets a directory entry, named by its last component, in the root
    // listing.
    if (folder != "/" && folders.count(folder) == 0) {
      Entry dir;
      dir.name = name_of(folder);
      dir.is_dir = true;
      put_entry("/", dir);
    }
    auto& list = folders[folder];
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Entry& x) { return x.name == e.name; });
    // A name already in the folder is replaced in place, so its position in the listing is kept.
    if (it == list.end()) {
      list.push_back(e);
    } else {
      *it = e;
    }
  }

  // Adds a file with a fresh blob; requires `mu`.
  Entry put_file(const std::string& base_url, const std::string& folder, const std::string& name,
                std::string bytes, int64_t mtime) {
    Entry e;
    e.name = name;
    e.size = static_cast<int64_t>(bytes.size());
    e.mtime = mtime;
    // Asset ids count up from 1, so even a replaced file gets a new id and blob while the old blob
    // stays.
    e.asset_id = "asset-" + std::to_string(next_asset++);
    e.cdn_url = base_url + "/blob/" + e.asset_id;
    blobs[e.asset_id] = std::move(bytes);
    put_entry(folder, e);
    return e;
  }

  // Sends `r`; an endless reply sends its body and then holds the stream open
  // until the service stops.
  void send(const Reply& r, httplib::Response& res, const char* content_type) {
    res.status = r.status;
    if (!r.endless) {
      res.set_content(r.body, content_type);
      return;
    }
    std::string first = r.body;
    // The provider writes the body on its first call, then blocks on cv (releasing mu) until
    // stopping; returning false ends the stream.
    res.set_chunked_content_provider(content_type, [this, first](size_t offset,
                                                                 httplib::DataSink& sink) {
      if (offset == 0) sink.write(first.data(), first.size());
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [this] { return stopping; });
      return false;
    });
  }
};

FakeAssetService::FakeAssetService(std::string token)
    : impl_(std::make_unique<Impl>()), token_(std::move(token)) {
  Impl& s = *impl_;
  httplib::Server& svr = s.server;
  // The library's defaults (no TCP_NODELAY, five requests per connection)
  // would slow every exchange and hide connection reuse.
  svr.set_tcp_nodelay(true);
  // A large per-connection limit keeps clients on one connection, so tests can see reuse through
  // remote_port.
  svr.set_keep_alive_max_count(1000000);
  // Stopping waits for idle kept-alive connections to time out.
  svr.set_keep_alive_timeout(1);
  // Enough for every connection a drive under test keeps at once (one
  // thread each).
  svr.new_task_queue = [] { return new httplib::ThreadPool(160); };

  svr.Get("/api/dam/drive/ls", [this](const httplib::Request& req, httplib::Response& res) {
    Impl& s = *impl_;
    // Unauthorised requests are recorded and answered 401 before any delay.
    if (!s.authorised(req, res, token_)) return;
    s.delay(req.path);
    const std::string path = req.get_param_value("path");
    Impl::Reply reply;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      // A reply set for the path wins over the folder's real contents; an unknown path with no
      // such reply gives 404.
      if (auto it = s.listing_replies.find(path); it != s.listing_replies.end()) {
        reply = it->second;
      } else if (auto f = s.folders.find(path); f != s.folders.end()) {
        Json arr = Json::array();
        for (const Entry& e : f->second) arr.push_back(entry_to_json(e));
        reply.body = arr.dump();
      } else {
        reply = {404, "folder not found", false};
      }
    }
    // Sent after the lock is released, since an endless reply blocks until stop.
    s.send(reply, res, "application/json");
  });

  svr.Get("/api/dam/storage", [this](const httplib::Request& req, httplib::Response& res) {
    Impl& s = *impl_;
    if (!s.authorised(req, res, token_)) return;
    Impl::Reply reply;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      reply = s.quota_reply;
    }
    s.send(reply, res, "application/json");
  });

  // Takes an upload at the service's path, and at the path its redirect
  // names.
  auto upload = [this](const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& read) {
    Impl& s = *impl_;
    ReceivedUpload up;
    up.content_type = req.get_header_value("Content-Type");
    // Holding before the body means the client's upload stalls before the service reads any of it.
    s.wait_while_held(true);
    bool read_ok;
    if (req.is_multipart_form_data()) {
      // Each part header opens a new part and the data callback appends to the newest one.
      read_ok = read(
          [&up](const httplib::MultipartFormData& head) {
            up.parts.push_back({head.name, unquote(head.filename), head.content_type, ""});
            return true;
          },
          [&up](const char* data, size_t n) {
            up.parts.back().content.append(data, n);
            return true;
          });
    } else {
      // A body that is not multipart is read and dropped, leaving no parts, so the reply below is
      // 400.
      read_ok = read([](const char*, size_t) { return true; });
    }
    // The token is checked only after the body was read, so a rejected upload still has its body
    // consumed and may have been held.
    if (!s.authorised(req, res, token_)) return;
    if (!read_ok || up.parts.empty()) {
      res.status = 400;
      res.set_content("malformed multipart body", "text/plain");
      return;
    }
    int redirect;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      redirect = s.upload_redirect;
    }
    // Only the primary path redirects; a POST to the redirect target is served normally.
    if (redirect != 0 && req.path != kMovedUpload) {
      res.status = redirect;
      res.set_header("Location", kMovedUpload);
      res.set_content("moved", "text/plain");
      return;
    }
    // If a part name repeats, the last part of that name wins.
    for (const FormPart& p : up.parts) {
      if (p.name == "dir") up.dir = p.content;
      if (p.name == "file") {
        up.filename = p.filename;
        up.data = p.content;
      }
    }
    s.wait_while_held(false);
    s.delay(req.path);
    Impl::Reply reply;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      reply = s.upload_reply;
      // Only a 200 reply stores the file, with the current time in seconds as mtime; the upload is
      // recorded whatever the reply.
      if (reply.status == 200) {
        s.put_file(base_url_, up.dir, up.filename, up.data,
                  std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
      }
      s.uploads.push_back(std::move(up));
    }
    s.send(reply, res, "text/plain");
  };
  svr.Post("/api/dam/drive/upload", upload);
  svr.Post(kMovedUpload, upload);
  // What a redirect followed with a GET finds: a page, no upload.
  svr.Get(kMovedUpload, [this](const httplib::Request& req, httplib::Response& res) {
    impl_->record(req);
    res.set_content("<html>uploads moved</html>", "text/html");
  });

  // The capture is the asset id that put_file wrote into cdn_url.
  svr.Get(R"(/blob/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    Impl& s = *impl_;
    s.record(req);
    s.delay(req.path);
    std::unique_lock<std::mutex> lock(s.mu);
    ++s.blobs_waiting;
    // Each request counts itself in blobs_waiting while held, so tests can tell it is blocked.
    s.cv.wait(lock, [&s] { return !s.hold_blobs || s.stopping; });
    --s.blobs_waiting;
    auto it = s.blobs.find(req.matches[1].str());
    if (it == s.blobs.end()) {
      res.status = 404;
      res.set_content("no such blob", "text/plain");
      return;
    }
    // The mode and a copy of the bytes are taken before unlocking, so sending never holds mu.
    const BlobMode mode = s.blob_mode;
    const std::string bytes = it->second;
    lock.unlock();
    if (mode == BlobMode::kStall) {
      res.status = 200;
      // The full size is declared but only the first 1024 bytes are sent before the provider
      // blocks until stop or a mode change, and the client then sees a cut, short body.
      res.set_content_provider(
          bytes.size(), "application/octet-stream",
          [&s, first = bytes.substr(0, 1024)](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset == 0 && !first.empty()) return sink.write(first.data(), first.size());
            std::unique_lock<std::mutex> lock(s.mu);
            s.cv.wait(lock, [&s] { return s.stopping || s.blob_mode != BlobMode::kStall; });
            return false;  // cuts the connection
          });
      return;
    }
    if (mode == BlobMode::kHonourRanges) {
      // The library answers 206 with the asked range itself.
      res.set_content(bytes, "application/octet-stream");
      return;
    }
    // Sent chunked so the library applies no range to it.
    std::string body = mode == BlobMode::kErrorPage
                           ? "<html><body><h1>403 Forbidden</h1>Request has expired</body></html>"
                           : bytes;
    res.status = mode == BlobMode::kErrorPage ? 403 : 200;
    // Each call writes the rest of the body from offset and marks the stream done.
    res.set_chunked_content_provider(
        mode == BlobMode::kErrorPage ? "text/html" : "application/octet-stream",
        [body](size_t offset, httplib::DataSink& sink) {
          if (offset < body.size()) {
            sink.write(body.data() + offset, body.size() - offset);
          }
          sink.done();
          return true;
        });
  });

  // Catch-all routes registered after the specific ones, so unknown paths are recorded and
  // answered 404.
  auto unknown = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->record(req);
    res.status = 404;
    res.set_content("not found", "text/plain");
  };
  svr.Get(".*", unknown);
  svr.Post(".*", unknown);
  svr.Put(".*", unknown);
  svr.Delete(".*", unknown);

  // Binds an ephemeral loopback port, so tests can run side by side.
  port_ = svr.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) fail("cannot bind 127.0.0.1");
  base_url_ = "http://127.0.0.1:" + std::to_string(port_);
  // listen_after_bind blocks on this thread until server.stop in the destructor.
  s.thread = std::thread([&svr] { svr.listen_after_bind(); });
  if (!wait_until([&svr] { return svr.is_running(); }, 30)) {
    fail("the server did not start");
  }
}

FakeAssetService::~FakeAssetService() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Set under the lock before notifying, so every waiter's predicate sees it.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeAssetService::add_folder(const std::string& path, int64_t mtime) {
  Entry dir;
  dir.name = name_of(path);
  dir.is_dir = true;
  dir.mtime = mtime;
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->put_entry("/", dir);
  // Creates an empty listing, so ls answers [] instead of 404; an existing listing is left as it
  // is.
  impl_->folders[path];
}

Entry FakeAssetService::add_file(const std::string& path, std::string bytes, int64_t mtime) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // "/a.txt" goes into the root folder "/" with the name "a.txt".
  return impl_->put_file(base_url_, folder_of(path), name_of(path), std::move(bytes), mtime);
}

void FakeAssetService::add_entry(const std::string& folder, const Entry& e) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->put_entry(folder, e);
}

void FakeAssetService::set_blob(const std::string& asset_id, std::string bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->blobs[asset_id] = std::move(bytes);
}

void FakeAssetService::set_delay(const std::string& path_prefix, std::chrono::milliseconds delay) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // A delay of zero or less removes the prefix.
    if (delay.count() > 0) {
      impl_->delays[path_prefix] = delay;
    } else {
      impl_->delays.erase(path_prefix);
    }
  }
  impl_->cv.notify_all();
}

std::optional<std::string> FakeAssetService::blob(const std::string& asset_id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->blobs.find(asset_id);
  if (it == impl_->blobs.end()) return std::nullopt;
  return it->second;
}

std::vector<Entry> FakeAssetService::listing(const std::string& folder) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->folders.find(folder);
  // An unknown folder gives an empty list, not an error.
  return it == impl_->folders.end() ? std::vector<Entry>{} : it->second;
}

void FakeAssetService::set_listing_reply(const std::string& path, int status, std::string body,
                                       bool endless) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->listing_replies[path] = {status, std::move(body), endless};
}

void FakeAssetService::set_quota_reply(int status, std::string body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->quota_reply = {status, std::move(body), false};
}

void FakeAssetService::set_quota(const StorageQuota& q) { set_quota_reply(200, quota_to_json(q).dump()); }

void FakeAssetService::set_upload_reply(int status, std::string body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->upload_reply = {status, std::move(body), false};
}

void FakeAssetService::set_upload_redirect(int status) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->upload_redirect = status;
}

void FakeAssetService::set_blob_mode(BlobMode mode) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->blob_mode = mode;
  }
  impl_->cv.notify_all();
}

void FakeAssetService::hold_blobs() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->hold_blobs = true;
}

void FakeAssetService::release_blobs() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->hold_blobs = false;
  }
  impl_->cv.notify_all();
}

int FakeAssetService::blobs_waiting() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->blobs_waiting;
}

void FakeAssetService::hold_uploads(bool before_body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->hold_uploads = true;
  // A later call may move the hold point; waiting handlers keep waiting until release_uploads.
  impl_->hold_before_body = before_body;
}

void FakeAssetService::release_uploads() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->hold_uploads = false;
  }
  impl_->cv.notify_all();
}

int FakeAssetService::uploads_waiting() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->uploads_waiting;
}

std::vector<RecordedRequest> FakeAssetService::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeAssetService::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  // Filters a snapshot taken under the lock, so the loop itself runs unlocked.
  for (RecordedRequest& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::vector<ReceivedUpload> FakeAssetService::uploads() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->uploads;
}

void FakeAssetService::clear_requests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Only requests are cleared; uploads and all other state stay.
  impl_->requests.clear();
}

}  // namespace tessivault::testing
