#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "common/cancel.h"

namespace qm {
namespace {

// Idle handles kept beyond this many are freed; more may be in use at once.
constexpr size_t kMaxIdleHandles = 32;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
};

// Per-transfer state reachable from libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  const HttpReplySink* sink = nullptr;
  HttpReply reply;
  bool started = false;
  bool stopped = false;      // the sink had enough
  bool sink_failed = false;  // the sink returned `error`
  std::string error;
  // The request whose body is sent, and how much of it went out.
  const HttpRequest* req = nullptr;
  uint64_t sent = 0;
  // The current response carries a Location (libcurl would follow it).
  bool location = false;
  // A POST was answered with a redirect that libcurl follows with a GET: the
  // transfer was stopped there, and that answer is the final one.
  bool post_redirected = false;
};

size_t OnSend(char* out, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t room = size * n;
  if (t->sent >= t->req->body_size || room == 0) return 0;
  if (!t->req->body) return CURL_READFUNC_ABORT;
  const auto want = static_cast<size_t>(std::min<uint64_t>(room, t->req->body_size - t->sent));
  Result<size_t> got = t->req->body(t->sent, std::span<char>(out, want));
  if (!got.ok() || *got == 0) {
    // The body ended early or could not be read: the request fails, never
    // sends a body shorter than the length it announced.
    t->sink_failed = true;
    t->error = got.ok() ? "request body ended early" : got.error();
    return CURL_READFUNC_ABORT;
  }
  t->sent += *got;
  return *got;
}

// Rewinds the body (libcurl sends it again after a redirect that keeps POST).
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > t->req->body_size) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->sent = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' ||
                        s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (StartsWithNoCase(line, "HTTP/")) {
    t->reply.content_range.clear();  // a new response (redirect or interim) begins
    t->location = false;
  } else if (StartsWithNoCase(line, "content-range:")) {
    t->reply.content_range = std::string(TrimLine(line.substr(14)));
  } else if (StartsWithNoCase(line, "location:")) {
    t->location = true;
  } else if (t->req != nullptr && t->location && TrimLine(line).empty()) {
    // The end of a POST's redirect. libcurl follows 301, 302 and 303 with a
    // GET that drops the body, and the GET's answer would pass for the
    // POST's: stop here instead. 307 and 308 send the body again.
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 301 || status == 302 || status == 303) {
      t->post_redirected = true;
      return 0;
    }
  }
  return size * n;
}

// Hands the reply's status to the sink once; false when the sink refused it.
bool Start(Transfer* t) {
  if (t->started) return true;
  t->started = true;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->reply.status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    t->reply.content_length = static_cast<uint64_t>(length);
  }
  if (!t->sink->start) return true;
  Status st = t->sink->start(t->reply);
  if (!st.ok()) {
    t->sink_failed = true;
    t->error = st.error();
    return false;
  }
  return true;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!Start(t)) return 0;
  if (!t->sink->data) return len;
  Result<bool> more = t->sink->data(std::string_view(data, len));
  if (!more.ok()) {
    t->sink_failed = true;
    t->error = more.error();
    return 0;
  }
  if (!*more) {
    t->stopped = true;
    return 0;
  }
  return len;
}

// Ends the transfer once the work it serves was given up. libcurl asks this
// often while bytes flow and about once a second while none do.
int OnProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return cancelled() ? 1 : 0; }

}  // namespace

// Lock order: `mu` is a leaf; the share locks are taken only by libcurl and
// never while `mu` is held.
struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;  // guarded by mu
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  Pool() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->share_locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->share_locks[data].unlock();
  }

  CURL* Acquire() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void Release(CURL* h) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(options) {
  GlobalInit();
  pool_ = std::make_unique<Pool>();
}

HttpClient::~HttpClient() = default;

Result<HttpReply> HttpClient::perform(const HttpRequest& req, const HttpReplySink& sink) const {
  if (cancelled()) return Err("cancelled");
  CURL* h = pool_->Acquire();
  if (h == nullptr) return Err("cannot create an HTTP handle");
  // Keeps the handle's live connections and caches, forgets every option.
  curl_easy_reset(h);

  Transfer t;
  t.handle = h;
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CurlSlist headers;
  for (const std::string& line : req.headers) {
    headers.list = curl_slist_append(headers.list, line.c_str());
  }
  if (req.post) {
    // No waiting for "100 Continue": send the body at once.
    headers.list = curl_slist_append(headers.list, "Expect:");
  }

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  long timeout_ms = options_.timeout_ms;
  if (req.timeout_ms > 0 && (timeout_ms == 0 || req.timeout_ms < timeout_ms)) timeout_ms = req.timeout_ms;
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options_.low_speed_seconds);
  curl_easy_setopt(h, CURLOPT_SHARE, pool_->share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (options_.receive_buffer_bytes > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, options_.receive_buffer_bytes);
  if (req.post) {
    t.req = &req;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body_size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnSend);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &OnSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    if (options_.send_buffer_bytes > 0) {
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, options_.send_buffer_bytes);
    }
  }

  CURLcode rc = curl_easy_perform(h);
  // The handle no longer points at this frame's buffers once reset on reuse;
  // drop them now so an idle handle holds nothing stale.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if ((rc == CURLE_OK || t.post_redirected) && !t.started) Start(&t);
  pool_->Release(h);

  if (t.sink_failed) return Err(t.error);
  if (rc == CURLE_WRITE_ERROR && (t.stopped || t.post_redirected)) return t.reply;
  if (rc == CURLE_ABORTED_BY_CALLBACK && cancelled()) return Err("cancelled");
  if (rc != CURLE_OK) return Err(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  return t.reply;
}

void HttpClient::close_idle_connections() const {
  std::vector<CURL*> idle;
  {
    std::lock_guard<std::mutex> lock(pool_->mu);
    idle.swap(pool_->idle);
  }
  for (CURL* h : idle) curl_easy_cleanup(h);
}

Result<std::pair<long, std::string>> HttpClient::fetch(const HttpRequest& req) const {
  std::string body;
  HttpReplySink sink;
  sink.data = [&body](std::string_view chunk) -> Result<bool> {
    body.append(chunk);
    return true;
  };
  Result<HttpReply> reply = perform(req, sink);
  QM_RETURN_IF_ERROR(reply);
  return std::make_pair(reply->status, std::move(body));
}

}  // namespace qm
