#include "sidecar/tessivault-drive/service/download.h"

#include <fmt/format.h>

#include <cerrno>

#include <optional>

#include "common/http_client.h"
#include "sidecar/tessivault-drive/service/content_range.h"
#include "sidecar/tessivault-drive/service/download_file.h"

namespace tessivault {

namespace {

// Why a reply that ended normally still does not hold the whole asset, or ""
// when it does. A body that ends with its connection cannot be told from one
// cut off there except by its length; a partial answer (no range was asked)
// counts only when its Content-Range says it holds the whole object.
std::string incomplete_reason(const qm::HttpReply& reply, uint64_t received, int64_t listed_size) {
  if (reply.content_length && *reply.content_length != received) {
    return fmt::format("download cut short: {} of {} bytes", received, *reply.content_length);
  }
  if (listed_size > 0 && received != static_cast<uint64_t>(listed_size)) {
    return fmt::format("download has {} bytes, the listing says {}", received, listed_size);
  }
  if (reply.status == 206) {
    auto range = parse_content_range(reply.content_range);
    const auto n = static_cast<int64_t>(received);
    if (!range || range->first != 0 || range->last + 1 != n || (range->total && *range->total != n)) {
      return fmt::format("partial answer \"{}\" is not the whole object", reply.content_range);
    }
  }
  return "";
}

}  // namespace

std::unique_ptr<qm::HttpClient> new_download_http_client(std::chrono::seconds stall_limit) {
  qm::HttpClientOptions options;
  // Less than one byte a second over the whole limit: no bytes at all.
  options.low_speed_bytes = 1;
  options.low_speed_seconds = static_cast<long>(stall_limit.count());
  // Assets are large: fewer, larger chunks mean fewer writes to the file.
  options.receive_buffer_bytes = 512 * 1024;
  return std::make_unique<qm::HttpClient>(options);
}

namespace {

DownloadOutcome request_failed(std::string text) {
  return DownloadOutcome{.kind = DownloadOutcome::kRequestFailed, .error = std::move(text)};
}

// A failure of the local file, with its errno (EIO when it has none).
DownloadOutcome file_failed_with(const qm::Err& e) {
  return DownloadOutcome{.kind = DownloadOutcome::kFileFailed, .error = e.text, .file_errno = e.code != 0 ? e.code : EIO};
}

}  // namespace

DownloadOutcome download_to_file(const std::string& url, const std::string& path, int64_t listed_size,
                                 const qm::HttpClient& client) {
  std::optional<DownloadFile> file;
  uint64_t received = 0;
  std::optional<qm::Err> file_error;  // the sink's error concerns the file, not the request

  qm::HttpRequest req;
  req.url = url;
  qm::HttpReplySink sink;
  sink.start = [&](const qm::HttpReply& r) -> qm::Status {
    // An error page is never stored as the asset's bytes.
    if (r.status != 200 && r.status != 206) {
      return qm::Err(fmt::format("download error {}", r.status));
    }
    auto made = DownloadFile::create(path);
    if (!made.ok()) {
      file_error = qm::error_of(made);
      return *file_error;
    }
    file.emplace(std::move(made).value());
    return qm::Status::Ok();
  };
  sink.data = [&](std::string_view chunk) -> qm::Result<bool> {
    if (qm::Status st = file->write(chunk); !st.ok()) {
      file_error = qm::error_of(st);
      return *file_error;
    }
    received += chunk.size();
    return true;
  };

  // A failure drops the temporary file with `file`, on every way out.
  qm::Result<qm::HttpReply> reply = client.perform(req, sink);
  if (!reply.ok()) {
    if (file_error) return file_failed_with(qm::Err(reply.error(), file_error->code));
    // No usable reply, or one that broke off or stalled part way.
    return request_failed(reply.error());
  }
  if (!file) return request_failed("no reply");
  if (std::string reason = incomplete_reason(*reply, received, listed_size); !reason.empty()) {
    return request_failed(std::move(reason));
  }
  if (qm::Status st = file->place(); !st.ok()) return file_failed_with(qm::error_of(st));
  return DownloadOutcome{};
}

}  // namespace tessivault
