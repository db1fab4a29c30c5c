// The drive program's way to the asset service: folder listings, the storage
// quota and uploads. The bytes of the assets themselves are read through the
// client's AssetReader (asset_reader.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sidecar/tessivault-drive/service/api_json.h"
#include "sidecar/tessivault-drive/service/asset_reader.h"

namespace qm {
class HttpClient;
}  // namespace qm

namespace tessivault {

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
  // `token`: the bearer token. `assets`: the reader of the assets' bytes
  // (null: one of its own, with the usual limits; tests give a fake).
  APIClient(std::string api_url, std::string token, std::shared_ptr<const AssetReader> assets = nullptr);
  virtual ~APIClient();
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  const std::string& api_url() const { return api_url_; }
  const std::string& token() const { return token_; }

  // The one way to an asset's bytes at the download URLs this client's
  // listings give (ranges, streams, whole copies).
  const AssetReader& assets() const { return *assets_; }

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

 private:
  std::string api_url_;
  std::string token_;
  std::unique_ptr<qm::HttpClient> http_;  // 30-second limit; safe for concurrent use
  std::shared_ptr<const AssetReader> assets_;
};

// Creates the client shared by a run of the drive program.
std::shared_ptr<APIClient> new_api_client(std::string api_url, std::string token);

}  // namespace tessivault
