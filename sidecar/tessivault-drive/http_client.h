// The drive program's HTTP transport over libcurl, shared by the asset-service
// client and the download client.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tessivault {

// One request.
struct HttpRequest {
  bool post = false;                 // POST with `body`, else GET
  std::string url;                   // http or https only
  std::vector<std::string> headers;  // "Name: value" lines
  std::string_view body;             // POST body; must outlive Perform
};

// What is known of the final reply when its body starts.
struct HttpReply {
  long status = 0;
  std::string content_range;  // the "Content-Range" header, "" when absent
};

// Receives the final reply (after redirects) of one request.
struct HttpReplySink {
  // Called once with the final status before the first body byte (also when
  // the body is empty). An error stops the transfer; Perform returns it.
  std::function<qm::Status(const HttpReply&)> start;
  // Called with consecutive chunks of the body. An error stops the transfer
  // and Perform returns it; false stops it as a success (enough was read).
  std::function<qm::Result<bool>(std::string_view)> data;
};

// An HTTP client safe for concurrent use from any number of threads. It keeps
// idle libcurl handles in a pool; a handle, and the connections it keeps
// alive, serves one request at a time and goes back to the pool afterwards,
// so connections are reused across requests and threads without sharing a
// live connection between threads. DNS and TLS session caches are shared.
// Requests follow up to 10 redirects (http and https only; custom headers
// such as "Authorization" are not sent to another host), request no
// compression and carry no cookies.
class HttpClient {
 public:
  // `timeout_ms`: overall limit of each request (connection, sending and
  // reading the whole reply); 0 means none.
  explicit HttpClient(long timeout_ms);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs `req`, handing the final reply to `sink`. Returns the reply, the
  // sink's error, or the transport's error text.
  qm::Result<HttpReply> Perform(const HttpRequest& req, const HttpReplySink& sink) const;

  // Frees the idle handles and so closes the connections they keep alive.
  // Requests in progress are not affected.
  void CloseIdleConnections() const;

  // Performs `req` and reads the whole body. Returns the status and the body.
  qm::Result<std::pair<long, std::string>> Fetch(const HttpRequest& req) const;

 private:
  struct Pool;
  long timeout_ms_;
  std::unique_ptr<Pool> pool_;
};

// The process-wide client without a time limit, used for whole-asset
// downloads. Never destroyed, so detached tasks may use it until the end.
const HttpClient& DownloadHttpClient();

}  // namespace tessivault
