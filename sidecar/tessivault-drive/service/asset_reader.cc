#include "sidecar/tessivault-drive/service/asset_reader.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/http_client.h"
#include "sidecar/tessivault-drive/service/content_range.h"

namespace tessivault {

AssetReader::AssetReader(std::chrono::seconds download_stall_limit)
    : range_http_(std::make_unique<qm::HttpClient>(qm::HttpClientOptions{
          .timeout_ms = static_cast<long>(std::chrono::milliseconds(kRangeReadLimit).count())})),
      download_http_(new_download_http_client(download_stall_limit)) {}

AssetReader::~AssetReader() = default;

qm::Result<std::string> AssetReader::read_range(const std::string& url, int64_t offset, int64_t length,
                                                const RangeLimits& limits) const {
  if (offset < 0 || length < 1) return qm::Err("invalid byte range");
  qm::HttpRequest req;
  req.url = url;
  if (limits.deadline != std::chrono::steady_clock::time_point{}) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limits.deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) return qm::Err("ranged read timed out");
    req.timeout_ms = static_cast<long>(left.count());
  }
  req.headers.push_back(fmt::format("Range: bytes={}-{}", offset, offset + length - 1));

  const auto want = static_cast<size_t>(length);
  std::string out;
  // Bytes of the reply still to drop before the asked range begins: none for
  // a partial answer, `offset` when the server sends the whole object.
  int64_t skip = 0;
  bool whole = false;
  qm::HttpReplySink sink;
  sink.start = [&](const qm::HttpReply& r) -> qm::Status {
    if (std::string changed = changed_object_reason(r.status, r.content_range, r.content_length,
                                                    limits.object_size);
        !changed.empty()) {
      return qm::Err(std::move(changed));
    }
    if (r.status == 206) {
      // A partial answer is trusted only where it says it starts: one that
      // does not say so may hold any bytes.
      if (r.content_range.empty()) return qm::Err("partial answer without a content range");
      auto range = parse_content_range(r.content_range);
      if (!range || range->first != offset) {
        return qm::Err(fmt::format("unexpected content range {}", r.content_range));
      }
      return qm::Status::Ok();
    }
    if (r.status == 200) {
      skip = offset;
      whole = true;
      return qm::Status::Ok();
    }
    return qm::Err(fmt::format("download error {}", r.status));
  };
  sink.data = [&](std::string_view chunk) -> qm::Result<bool> {
    if (skip > 0) {
      auto n = static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(chunk.size())));
      chunk.remove_prefix(n);
      skip -= static_cast<int64_t>(n);
    }
    out.append(chunk.substr(0, want - out.size()));
    // Of a whole object only the asked bytes are needed; a partial answer is
    // read to its end so its connection can serve the next request.
    return !whole || out.size() < want;
  };
  QM_RETURN_IF_ERROR(range_http_->perform(req, sink));
  return out;
}

std::shared_ptr<RangeStream> AssetReader::stream_from(const std::string& url, int64_t start, int64_t end,
                                                     int64_t object_size) const {
  return RangeStream::start(download_http_, url, start, end, object_size);
}

DownloadOutcome AssetReader::copy_to_file(const std::string& url, const std::string& path,
                                          int64_t listed_size) const {
  return download_to_file(url, path, listed_size, *download_http_);
}

}  // namespace tessivault
