/*
 * Fetches URLs with blocking GETs through one libcurl easy handle that the constructor sets up
 * once. Each call to get points the handle at a Transfer on its own stack, so on_data can append
 * each piece of the body and report progress. The handle keeps its options between calls, so get
 * removes the header list and error buffer it installed before they go out of scope.
 */
#include "framework/updater/http_get.h"

#include <curl/curl.h>

#include <mutex>

namespace qm {
namespace {

// Per-request state that libcurl passes back to on_data through CURLOPT_WRITEDATA; it lives only
// while curl_easy_perform runs.
struct Transfer {
  CURL* curl;
  std::string body;
  const ChunkFn* on_chunk;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->body.append(data, n);
  // The ChunkFn may be empty, because get's default argument is {}, so it is tested before it is
  // called.
  if (*t->on_chunk) {
    curl_off_t length = -1;
    std::optional<uint64_t> total;
    // libcurl gives -1 when the server sent no Content-Length, and total then stays empty.
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      total = static_cast<uint64_t>(length);
    }
    (*t->on_chunk)(n, total);
  }
  // Returning any count other than n makes libcurl abort the transfer with a write error.
  return n;
}

}  // namespace

HttpGetter::HttpGetter(const std::string& user_agent) {
  static std::once_flag once;
  // curl_global_init must run before the first curl_easy_init; call_once runs it once per process
  // however many getters are built.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  curl_ = c;
  // A null handle is kept as it is, and get reports it as an error.
  if (!c) return;
  // Keeps libcurl from using signals for its timeouts, which a threaded program cannot rely on.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  // No overall time limit (a package may be large on a slow line), but a
  // connection that stalls must not hold the update loop forever.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // Together these abort a transfer that stays below 1 byte per second for 120 seconds in a row.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
}

HttpGetter::~HttpGetter() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Result<std::string> HttpGetter::get(const std::string& url, const std::string& accept, const ChunkFn& on_chunk) {
  CURL* c = static_cast<CURL*>(curl_);
  if (!c) return Err("the HTTP client could not be created");
  Transfer t{c, {}, &on_chunk};
  const std::string accept_header = "Accept: " + accept;
  curl_slist* headers = curl_slist_append(nullptr, accept_header.c_str());
  // libcurl needs at least CURL_ERROR_SIZE bytes here; zeroing the buffer means an empty string
  // shows libcurl wrote no message.
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The handle would otherwise keep pointers to the freed list and to this stack buffer into the
  // next call.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return Err(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  if (status < 200 || status > 299) return Err(url + " answered status " + std::to_string(status));
  return std::move(t.body);
}

}  // namespace qm
