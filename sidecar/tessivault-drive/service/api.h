// The drive program's way to the asset service: folder listings, the storage
// quota, uploads and ranged reads of assets, plus the process-wide client for
// whole-asset downloads.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace qm {
class HttpClient;
}  // namespace qm

namespace tessivault {

using qm::Json;

// The bytes of a file to upload, asked for piece by piece as they are sent,
// so no whole copy of the file is made for the request.
struct UploadSource {
  uint64_t size = 0;
  // Copies the bytes at `offset` into `out`: the count (0 only at the end),
  // or an error, which fails the upload with that text.
  std::function<qm::Result<size_t>(uint64_t offset, std::span<char> out)> read;

  // A source over bytes in memory, which must outlive its use.
  static UploadSource of(std::string_view bytes);
};

// One item of a folder listing, as the asset service sends it.
struct Entry {
  std::string name;      // name within its folder (no slashes)
  bool is_dir = false;   // true for a folder
  int64_t size = 0;      // bytes (files)
  int64_t mtime = 0;     // Unix seconds; 0 or less means unknown
  std::string asset_id;  // names the asset's copy in the asset cache; may be empty
  std::string cdn_url;   // absolute download URL; files without it cannot be read

  bool operator==(const Entry&) const = default;
};

// The reply of the storage request.
struct StorageQuota {
  int64_t quota_bytes = 0;  // 0 or less means no quota
  int64_t used_bytes = 0;

  bool operator==(const StorageQuota&) const = default;
};

// The JSON object of an entry: keys "name", "is_dir", "size", "mtime", then
// "asset_id" and "cdn_url" only when not empty.
Json entry_to_json(const Entry& e);

// Reads an entry from a JSON object: unknown keys are ignored, missing keys
// (and JSON null values) stay zero or empty, a JSON null is an empty entry.
// A value of the wrong type (a string for "is_dir", a non-integer "size", ...)
// or a non-object is an error.
qm::Result<Entry> entry_from_json(const Json& j);

// Decodes a listing body: a JSON array of entries, or JSON null for none. Any
// element that does not decode fails the whole listing (no partial list).
// Texts that are not valid Unicode are no such failure: each invalid UTF-8
// sequence (as qm::lossy_utf8 counts them) and each escape of a lone UTF-16
// surrogate becomes U+FFFD.
qm::Result<std::vector<Entry>> decode_entries(std::string_view body);

// The JSON object {"quota_bytes", "used_bytes"}.
Json quota_to_json(const StorageQuota& q);

// Reads a quota body with the same rules as entry_from_json.
qm::Result<StorageQuota> decode_quota(std::string_view body);

// Escapes `s` as a form query component: letters, digits, "-", "_", ".", "~"
// are kept, a blank becomes "+", every other byte "%XX" (upper-case hex).
std::string query_escape(std::string_view s);

// How long a ranged read of a download URL may take at most.
inline constexpr std::chrono::seconds kRangeReadLimit{30};

// What a ranged read knows beyond its span.
struct RangeLimits {
  // The whole object's size as listed; 0 or less: not known.
  int64_t object_size = 0;
  // The read fails when not done by then; the epoch: kRangeReadLimit from its
  // start.
  std::chrono::steady_clock::time_point deadline{};
};

// Why a reply of a download URL is not of the object the listing gave
// `object_size` bytes (0 or less: not known), or "" when nothing says so: a
// Content-Range total, or the length of a whole answer (200), that differs.
std::string changed_object_reason(long status, const std::string& content_range,
                                  std::optional<uint64_t> content_length, int64_t object_size);

// The asset-service client. One instance is shared by every file-system
// thread, the background upload and prefetch tasks and the syncer at once: it
// holds no mutable state of its own (connections are reused across requests
// and threads inside its HTTP transport), so no caller needs a lock.
// Every request has an overall limit of 30 seconds (connection, sending and
// reading the whole reply), cannot be cancelled and is never retried; the
// methods log nothing. Redirects are followed (at most 10); the bearer token
// is not sent to another host. No compression is requested, no cookies sent.
// The methods are virtual so tests of the callers may substitute a fake.
class APIClient {
 public:
  // `api_url`: the service's base URL, used exactly as given (paths are
  // appended unchanged, so a trailing slash yields a double slash).
  // `token`: the bearer token.
  APIClient(std::string api_url, std::string token);
  virtual ~APIClient();
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  const std::string& api_url() const { return api_url_; }
  const std::string& token() const { return token_; }

  // Lists the virtual folder `path` ("/" or "/" + folder name): GET
  // api_url + "/api/dam/drive/ls?path=" + query_escape(path) with
  // "Authorization: Bearer <token>".
  // Status 200: the body decoded by decode_entries (null gives an empty list;
  // a body that does not decode is the decoder's error).
  // Any other status: the error "api error <status>", the body is not read.
  // A transport failure: the transport's error text.
  virtual qm::Result<std::vector<Entry>> list_dir(const std::string& path) const;

  // The storage quota: GET api_url + "/api/dam/storage" with the bearer
  // header. The status is not examined; the body is decoded as a
  // StorageQuota. A transport failure: the transport's error; a body that
  // does not decode: the decoder's error.
  virtual qm::Result<StorageQuota> get_quota() const;

  // Uploads a new file: POST api_url + "/api/dam/drive/upload" with the
  // bearer header and a multipart/form-data body with a random boundary,
  // whose file content is read from `source` as it is sent: first the part
  // "file" (file name `filename`, content type application/octet-stream,
  // the content), then the field "dir" with `dir` ("/" or a top-level
  // folder's path), then the closing boundary.
  // Status 200: success. Any other status: the error
  // "upload error <status>: <reply body>"; a redirect that would send the
  // upload on as a GET (301, 302, 303) is such a refusal with an empty body,
  // while 307 and 308 send the whole body again. A transport failure, or a
  // source that fails or ends early: its text.
  virtual qm::Status upload_from(const std::string& dir, const std::string& filename,
                                 const UploadSource& source) const;
  // The same with the content `data` in memory.
  qm::Status upload(const std::string& dir, const std::string& filename, std::string_view data) const {
    return upload_from(dir, filename, UploadSource::of(data));
  }

  // Reads `length` (>= 1) bytes at `offset` of the asset at the download URL
  // `cdn_url`: GET cdn_url unchanged with "Range: bytes=<offset>-<offset +
  // length - 1>", no "Authorization" header, within the 30-second limit (or
  // by `limits.deadline`, when that comes first).
  // Status 206: the reply body, only when its Content-Range starts at
  // `offset` (an error without one, or when it starts elsewhere). Status 200
  // (a server that ignores ranges): the bytes of the whole object that start
  // at `offset`, at most `length` of them (the rest is not downloaded). Any
  // other status: the error "download error <status>" (an error page is never
  // taken for the bytes). When `limits.object_size` is above 0, an answer
  // that tells another size of the whole object (the total of its
  // Content-Range, the length of a 200) is a changed object: the error
  // "changed object: ...", so bytes of two objects never make one file. The
  // result never holds more than `length` bytes; it holds fewer when the
  // object ends earlier or the server sent fewer (the caller, who knows the
  // object's size, tells the two apart). Only http and https URLs are fetched.
  virtual qm::Result<std::string> read_range(const std::string& cdn_url, int64_t offset, int64_t length,
                                            const RangeLimits& limits = {}) const;

 private:
  std::string api_url_;
  std::string token_;
  std::unique_ptr<qm::HttpClient> http_;  // 30-second limit; safe for concurrent use
};

// Creates the client shared by a run of the drive program.
std::shared_ptr<APIClient> new_api_client(std::string api_url, std::string token);

// The kind of a whole-asset download that got no usable reply (transport
// failure, a status other than 200/206), a reply that broke off or stalled
// part way, or a body that is not the whole asset. Every other failed
// download failed on its local file (the temporary file could not be
// created, written or placed, or something took the final path meanwhile):
// its kind is that failure's errno, EIO when it has none.
inline constexpr int kDownloadRequestFailed = EREMOTEIO;

// A whole-asset download that receives no byte for this long fails (it has
// no overall time limit).
inline constexpr std::chrono::seconds kDownloadStallLimit{60};

// A client for whole-asset downloads: no overall time limit, but a transfer
// that receives nothing for `stall_limit` (at least one second) fails.
std::unique_ptr<qm::HttpClient> new_download_http_client(std::chrono::seconds stall_limit);

// The process-wide download client (stall limit kDownloadStallLimit). Never
// destroyed, so background tasks may use it until the end.
const qm::HttpClient& download_http_client();

// Downloads the whole asset at `url` into the file `path` through `client`
// (request and file failures: see kDownloadRequestFailed)
// (shared by the prefetch and the syncer): plain GET, no "Authorization"
// header, no compression, no cookies, connections reused across calls and
// threads; only http and https.
// Steps: GET the URL; a transport failure or a final status other than 200
// or 206 is a request failure ("download error <status>" for a status) and no
// file is touched. Then a hidden temporary file is created beside `path`
// (see DownloadFile: exclusive, 0600, a name no asset or synced file can
// have); a failure is a file failure. The body is streamed into it; a write
// failure is a file failure, a reply that breaks off or stalls is
// a request failure with the transport's text, and either deletes the temporary
// file. A body whose length differs from the reply's Content-Length, or from
// `listed_size` when that is above 0 (the listing's size; 0 or less: not
// known), or a 206 answer whose Content-Range is not "bytes 0-<length - 1>/
// <length or *>", is not the whole asset: the temporary file is deleted and
// the result is a request failure. Finally the file is moved onto `path` only
// when nothing is there: a file that appeared there meanwhile stays, the
// download is dropped and the result is a file failure "File exists (os error
// 17)". Safe to call from many threads.
qm::Status download_to_file(const std::string& url, const std::string& path, int64_t listed_size,
                              const qm::HttpClient& client = download_http_client());

}  // namespace tessivault
