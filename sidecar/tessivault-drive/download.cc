// Whole-asset downloads through the process-wide download client.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "common/fd_io.h"
#include "common/http_client.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "sidecar/tessivault-drive/api.h"
#include "sidecar/tessivault-drive/content_range.h"

namespace tessivault {

namespace {

// Why a reply that ended normally still does not hold the whole asset, or ""
// when it does. A body that ends with its connection cannot be told from one
// cut off there except by its length; a partial answer (no range was asked)
// counts only when its Content-Range says it holds the whole object.
std::string IncompleteReason(const qm::HttpReply& reply, uint64_t received, int64_t listed_size) {
  if (reply.content_length && *reply.content_length != received) {
    return fmt::format("download cut short: {} of {} bytes", received, *reply.content_length);
  }
  if (listed_size > 0 && received != static_cast<uint64_t>(listed_size)) {
    return fmt::format("download has {} bytes, the listing says {}", received, listed_size);
  }
  if (reply.status == 206) {
    auto range = ParseContentRange(reply.content_range);
    const auto n = static_cast<int64_t>(received);
    if (!range || range->first != 0 || range->last + 1 != n || (range->total && *range->total != n)) {
      return fmt::format("partial answer \"{}\" is not the whole object", reply.content_range);
    }
  }
  return "";
}

}  // namespace

const qm::HttpClient& DownloadHttpClient() {
  static const qm::HttpClient* client = new qm::HttpClient();
  return *client;
}

DownloadResult DownloadToFile(const std::string& url, const std::string& path, int64_t listed_size) {
  const std::string tmp = path + ".tmp";
  qm::UniqueFd file;
  uint64_t received = 0;
  bool file_failed = false;  // the sink's error concerns the file, not the request

  qm::HttpRequest req;
  req.url = url;
  qm::HttpReplySink sink;
  sink.start = [&](const qm::HttpReply& r) -> qm::Status {
    // An error page is never stored as the asset's bytes.
    if (r.status != 200 && r.status != 206) {
      return qm::Err(fmt::format("download error {}", r.status));
    }
    file.reset(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.valid()) {
      file_failed = true;
      return qm::Err(qm::last_os_error_text());
    }
    return qm::Status::Ok();
  };
  sink.data = [&](std::string_view chunk) -> qm::Result<bool> {
    if (qm::Status st = qm::write_all(file.get(), chunk); !st.ok()) {
      file_failed = true;
      return qm::Err(st.error());
    }
    received += chunk.size();
    return true;
  };

  qm::Result<qm::HttpReply> reply = DownloadHttpClient().perform(req, sink);
  if (!reply.ok()) {
    if (!file.valid() && !file_failed) return {DownloadOutcome::kRequestFailed, reply.error()};
    // The copy failed part way (the reply or the file): drop the partial file.
    if (file.valid()) {
      file.reset();
      ::unlink(tmp.c_str());
    }
    return {DownloadOutcome::kFileFailed, reply.error()};
  }
  file.reset();
  if (std::string reason = IncompleteReason(*reply, received, listed_size); !reason.empty()) {
    ::unlink(tmp.c_str());
    return {DownloadOutcome::kRequestFailed, reason};
  }
  // A failed rename leaves the temporary file; the next attempt empties it.
  std::rename(tmp.c_str(), path.c_str());
  return {};
}

}  // namespace tessivault
