// HTTP(S) requests over libcurl, for every part of both programs that talks
// to a web service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace qm {

// One request.
struct HttpRequest {
  bool post = false;                 // POST with `body`, else GET
  std::string url;                   // http or https only
  std::vector<std::string> headers;  // "Name: value" lines
  // This request's overall limit in milliseconds, when above 0 and shorter
  // than the client's own (a caller's deadline for the whole operation).
  long timeout_ms = 0;
  // POST body: `body_size` bytes, asked of `body` piece by piece as they are
  // sent (never held whole here). `body` copies the bytes at `offset` into
  // `out` and answers how many (0 only past the end) or an error, which ends
  // the request with that error. A redirect that repeats the POST asks again
  // from offset 0. Must outlive perform.
  uint64_t body_size = 0;
  std::function<Result<size_t>(uint64_t offset, std::span<char> out)> body;
};

// What is known of the final reply when its body starts.
struct HttpReply {
  long status = 0;
  std::string content_range;  // the "Content-Range" header, "" when absent
  // The body's length as announced by the server, nothing when it was not
  // (e.g. a chunked reply).
  std::optional<uint64_t> content_length;
};

// Receives the final reply (after redirects) of one request.
struct HttpReplySink {
  // Called once with the final status before the first body byte (also when
  // the body is empty). An error stops the transfer; perform returns it.
  std::function<Status(const HttpReply&)> start;
  // Called with consecutive chunks of the body. An error stops the transfer
  // and perform returns it; false stops it as a success (enough was read).
  std::function<Result<bool>(std::string_view)> data;
};

// Limits of every request of one client; 0 leaves a limit off (libcurl's
// default for the connect limit).
struct HttpClientOptions {
  // Overall limit of each request (connection, sending and reading the whole
  // reply).
  long timeout_ms = 0;
  // Limit of establishing the connection alone.
  long connect_timeout_ms = 0;
  // A transfer slower than `low_speed_bytes` per second for
  // `low_speed_seconds` in a row is abandoned as stalled.
  long low_speed_bytes = 0;
  long low_speed_seconds = 0;
  // libcurl's receive buffer (the most one `data` call of a sink gets) and
  // send buffer; 0 keeps libcurl's defaults (16 KiB and 64 KiB). Larger ones
  // mean fewer system calls per byte on fast links.
  long receive_buffer_bytes = 0;
  long send_buffer_bytes = 0;
};

// An HTTP client safe for concurrent use from any number of threads. It keeps
// idle libcurl handles in a pool; a handle, and the connections it keeps
// alive, serves one request at a time and goes back to the pool afterwards,
// so connections are reused across requests and threads without sharing a
// live connection between threads. DNS and TLS session caches are shared.
// Requests follow up to 10 redirects (http and https only; the request's
// headers go along, except "Authorization" and "Cookie" to another host),
// request no compression and carry no cookies. A POST follows only a redirect
// that sends its body again (307, 308); a 301, 302 or 303 with a Location is
// its final reply (its body is not read), never followed by a GET whose
// answer would pass for the POST's.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs `req`, handing the final reply to `sink`. Returns the reply, the
  // sink's error, or the transport's error text. Work the calling thread
  // gave up (qm::cancelled(), common/cancel.h) ends with "cancelled": at once
  // before the request, within about a second during it.
  Result<HttpReply> perform(const HttpRequest& req, const HttpReplySink& sink) const;

  // Frees the idle handles and so closes the connections they keep alive.
  // Requests in progress are not affected.
  void close_idle_connections() const;

  // Performs `req` and reads the whole body. Returns the status and the body.
  Result<std::pair<long, std::string>> fetch(const HttpRequest& req) const;

 private:
  struct Pool;
  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace qm
