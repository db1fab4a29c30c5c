// Plain HTTP(S) GETs for the updater over libcurl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace qm {

// Told of each piece of body received: its length, and the whole body's
// length when the server announced it.
using ChunkFn = std::function<void(size_t chunk_length, std::optional<uint64_t> content_length)>;

// One libcurl handle, so consecutive requests reuse the connection. TLS
// certificates come from the system store. Not thread-safe: one user at a
// time.
class HttpGetter {
 public:
  explicit HttpGetter(const std::string& user_agent);
  ~HttpGetter();
  HttpGetter(const HttpGetter&) = delete;
  HttpGetter& operator=(const HttpGetter&) = delete;

  // GETs `url` (http or https only, redirects followed) with the header
  // "Accept: <accept>" and collects the whole body in memory. Fails when the
  // transfer fails or stalls, and for any answer status outside 200 to 299.
  Result<std::string> get(const std::string& url, const std::string& accept, const ChunkFn& on_chunk = {});

 private:
  void* curl_;  // CURL*
};

}  // namespace qm
