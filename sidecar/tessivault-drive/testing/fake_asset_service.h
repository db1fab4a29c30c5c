// A fake asset service for tests: a real HTTP server on 127.0.0.1 (a free
// port) that answers the drive program's requests from an in-memory tree of
// folders and files, serves the files' download URLs with or without range
// support, and records every request it sees.
//
//   GET  /api/dam/drive/ls?path=P   bearer required; JSON array of P's entries,
//                                   404 for an unknown folder
//   GET  /api/dam/storage           bearer required; the quota object
//   POST /api/dam/drive/upload      bearer required; multipart "file" + "dir";
//                                   200 stores the file into folder "dir"
//   POST /moved/upload              the same, where a redirected upload goes
//   GET  /blob/<asset id>           no bearer; the file's bytes (Range honoured)
//
// A request to /api/... without "Authorization: Bearer <token>" gets 401.
// Every setter may be called while the server runs, from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/eventually.h"
#include "sidecar/tessivault-drive/service/api.h"

namespace httplib {
class Server;
}

namespace tessivault::testing {

// One request as the service received it.
struct RecordedRequest {
  std::string method;
  std::string path;       // without the query
  std::string raw_query;  // as sent, without "?" (empty when none)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;  // empty for uploads: their parts are in Uploads()
  int remote_port = 0;  // the client's port: equal ports mean a reused connection

  // The header's value, or "" when absent (`name` in any case).
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

// One part of a multipart body.
struct FormPart {
  std::string name;
  std::string filename;      // empty for a plain field
  std::string content_type;  // empty when the part has none
  std::string content;
};

// One upload as the service parsed it (the file name with quoted-pair
// escapes undone, as a form parser does).
struct ReceivedUpload {
  std::string content_type;     // the request's Content-Type
  std::vector<FormPart> parts;  // in body order
  std::string dir;              // value of the field "dir"
  std::string filename;         // file name of the part "file"
  std::string data;             // content of the part "file"
};

// How /blob/... answers.
enum class BlobMode {
  kHonourRanges,  // 206 with the asked range, 200 without a Range header
  kIgnoreRanges,  // always 200 with the whole object
  kErrorPage,     // 403 with an HTML error page
  // 200 announcing the whole length, the first KiB, then nothing until the
  // mode is changed or the service stops; then the connection is cut.
  kStall,
};

// qm::testing::eventually with the deadline in seconds, for tests that wait
// for background work.
inline bool wait_until(const std::function<bool()>& pred, double seconds = 20) {
  return qm::testing::eventually(pred, std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
}

class FakeAssetService {
 public:
  // Starts listening on 127.0.0.1 at a free port before returning.
  explicit FakeAssetService(std::string token = "test-token");
  // Stops the server and waits for its threads.
  ~FakeAssetService();
  FakeAssetService(const FakeAssetService&) = delete;
  FakeAssetService& operator=(const FakeAssetService&) = delete;

  // "http://127.0.0.1:<port>" (no trailing slash).
  const std::string& base_url() const { return base_url_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

  // Content ------------------------------------------------------------
  // Adds the top-level folder `path` ("/" + name) to the root listing.
  void add_folder(const std::string& path, int64_t mtime = 0);
  // Adds a file at `path` ("/" + name or "/" + folder + "/" + name; the
  // folder is added when missing) with the given bytes. Its asset id is
  // generated, its download URL is base_url() + "/blob/" + asset id.
  // Returns the entry as listings show it.
  Entry add_file(const std::string& path, std::string bytes, int64_t mtime = 1700000000);
  // Adds an entry as given to the listing of `folder` ("/" or "/" + name),
  // e.g. a file without a download URL. Adds no blob.
  void add_entry(const std::string& folder, const Entry& e);
  // From now on `asset_id` serves `bytes`, while listings keep what they
  // said (a changed object).
  void set_blob(const std::string& asset_id, std::string bytes);
  // The bytes served for `asset_id`, if any.
  std::optional<std::string> blob(const std::string& asset_id) const;
  // The current entries of `folder` (empty when unknown).
  std::vector<Entry> listing(const std::string& folder) const;

  // Replies --------------------------------------------------------------
  // From now on the listing of `path` answers `status` with `body` as is.
  // With `endless`, the body is sent chunked, starts with `body` and never
  // ends until the service stops (to show that a client does not read it).
  void set_listing_reply(const std::string& path, int status, std::string body,
                       bool endless = false);
  // From now on the storage request answers `status` with `body`
  // (default: 200 {"quota_bytes":0,"used_bytes":0}).
  void set_quota_reply(int status, std::string body);
  void set_quota(const StorageQuota& q);
  // From now on uploads answer `status` with `body` and are stored only when
  // `status` is 200 (default: 200 "ok", stored).
  void set_upload_reply(int status, std::string body);
  // From now on (`status` not 0) an upload is read and answered `status`
  // with "Location: /moved/upload", and not stored. "/moved/upload" takes a
  // POST as the upload path does; a GET there answers 200 with a page.
  void set_upload_redirect(int status);
  void set_blob_mode(BlobMode mode);
  // From now on every request whose path starts with `path_prefix` waits
  // `delay` before it is answered (an upload: once its body is read); zero
  // ends this. Several prefixes may be set.
  void set_delay(const std::string& path_prefix, std::chrono::milliseconds delay);
  // Holds every /blob/ reply until release_blobs() (or the service stops), to
  // observe downloads in flight. blobs_waiting() counts held replies.
  void hold_blobs();
  void release_blobs();
  int blobs_waiting() const;
  // Holds every upload, its body read, before it is answered or stored,
  // until release_uploads() (or the service stops); with `before_body`, as
  // soon as its head has arrived, before any of its body is read (so the
  // sender stalls once the connection's buffers are full).
  // uploads_waiting() counts held uploads.
  void hold_uploads(bool before_body = false);
  void release_uploads();
  int uploads_waiting() const;

  // Observation ----------------------------------------------------------
  std::vector<RecordedRequest> requests() const;
  // The requests whose path equals `path`.
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  std::vector<ReceivedUpload> uploads() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string token_;
  std::string base_url_;
  int port_ = 0;
};

}  // namespace tessivault::testing
