// The one way the drive reads an asset's bytes at its download URL, for
// the file system and the syncer alike: a byte range, a stream from an
// offset, or a whole copy into a file. It owns the HTTP clients these reads
// go through and their limits, so its callers decide what to read, not how.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "sidecar/tessivault-drive/service/download.h"
#include "sidecar/tessivault-drive/service/range_stream.h"

namespace qm {
class HttpClient;
}  // namespace qm

namespace tessivault {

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

// Safe for use from any number of threads: it holds no mutable state of its
// own (connections are reused across reads and threads inside its HTTP
// transports). No request carries an "Authorization" header, asks for
// compression or sends cookies. Reads are virtual so tests of the file
// system may substitute a fake.
class AssetReader {
 public:
  // `download_stall_limit`: how long a stream or a whole copy may receive
  // nothing before it fails (kDownloadStallLimit except in tests).
  explicit AssetReader(std::chrono::seconds download_stall_limit = kDownloadStallLimit);
  virtual ~AssetReader();
  AssetReader(const AssetReader&) = delete;
  AssetReader& operator=(const AssetReader&) = delete;

  // Reads `length` (>= 1) bytes at `offset` of the asset at the download URL
  // `url`: GET `url` unchanged with "Range: bytes=<offset>-<offset +
  // length - 1>", no "Authorization" header, within kRangeReadLimit (or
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
  virtual qm::Result<std::string> read_range(const std::string& url, int64_t offset, int64_t length,
                                            const RangeLimits& limits = {}) const;

  // Starts a RangeStream of `url` from `start` to `end` (see
  // RangeStream::start) through the downloads' client: no overall limit, but
  // one that receives nothing for the stall limit ends. Null when the
  // process runs as many streams as it may.
  std::shared_ptr<RangeStream> stream_from(const std::string& url, int64_t start, int64_t end,
                                           int64_t object_size) const;

  // Copies the whole asset at `url` into the file `path` (see
  // download_to_file) through the downloads' client.
  DownloadOutcome copy_to_file(const std::string& url, const std::string& path, int64_t listed_size) const;

 private:
  std::unique_ptr<qm::HttpClient> range_http_;     // kRangeReadLimit per read
  std::shared_ptr<qm::HttpClient> download_http_;  // the stall limit; streams hold it while they run
};

}  // namespace tessivault
