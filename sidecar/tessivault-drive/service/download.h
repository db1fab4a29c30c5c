// Whole-asset downloads into a local file (the prefetch into the asset
// cache, the syncer's copies), and what became of one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qm {
class HttpClient;
}  // namespace qm

namespace tessivault {

// What became of a whole-asset download.
struct DownloadOutcome {
  enum Kind {
    kDone,
    // No usable reply (transport failure, a status other than 200/206), a
    // reply that broke off or stalled part way, or a body that is not the
    // whole asset.
    kRequestFailed,
    // The local file failed: the temporary file could not be created,
    // written or placed, or something took the final path meanwhile.
    kFileFailed,
  };
  Kind kind = kDone;
  std::string error;  // what failed; "" when done
  int file_errno = 0;  // kFileFailed: the failure's errno (EIO when it had none)

  bool ok() const { return kind == kDone; }
};

// A whole-asset download that receives no byte for this long fails (it has
// no overall time limit).
inline constexpr std::chrono::seconds kDownloadStallLimit{60};

// A client for whole-asset downloads: no overall time limit, but a transfer
// that receives nothing for `stall_limit` (at least one second) fails.
std::unique_ptr<qm::HttpClient> new_download_http_client(std::chrono::seconds stall_limit);

// Downloads the whole asset at `url` into the file `path` through `client`
// (a client of new_download_http_client; AssetReader::copy_to_file is the
// way the prefetch and the syncer call it): plain GET, no "Authorization"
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
DownloadOutcome download_to_file(const std::string& url, const std::string& path, int64_t listed_size,
                                 const qm::HttpClient& client);

}  // namespace tessivault
