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

namespace tessivault {

const qm::HttpClient& DownloadHttpClient() {
  static const qm::HttpClient* client = new qm::HttpClient();
  return *client;
}

DownloadResult DownloadToFile(const std::string& url, const std::string& path) {
  const std::string tmp = path + ".tmp";
  qm::UniqueFd file;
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
  // A failed rename leaves the temporary file; the next attempt empties it.
  std::rename(tmp.c_str(), path.c_str());
  return {};
}

}  // namespace tessivault
