#include "sidecar/tessivault-drive/service/api.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/http_client.h"
#include "sidecar/tessivault-drive/service/content_range.h"
#include "sidecar/tessivault-drive/service/upload_form.h"

namespace tessivault {
namespace {

constexpr long kRequestLimitMs = std::chrono::milliseconds(kRangeReadLimit).count();

}  // namespace

std::string changed_object_reason(long status, const std::string& content_range,
                                  std::optional<uint64_t> content_length, int64_t object_size) {
  if (object_size <= 0) return "";
  if (status == 206) {
    auto range = parse_content_range(content_range);
    if (range && range->total && *range->total != object_size) {
      return fmt::format("changed object: \"{}\", listed with {} bytes", content_range, object_size);
    }
  } else if (status == 200 && content_length && *content_length != static_cast<uint64_t>(object_size)) {
    return fmt::format("changed object: {} bytes, listed with {}", *content_length, object_size);
  }
  return "";
}

APIClient::APIClient(std::string api_url, std::string token)
    : api_url_(std::move(api_url)),
      token_(std::move(token)),
      // Uploads go out in fewer, larger writes.
      http_(std::make_unique<qm::HttpClient>(
          qm::HttpClientOptions{.timeout_ms = kRequestLimitMs, .send_buffer_bytes = 1 << 20})) {}

APIClient::~APIClient() = default;

qm::Result<std::vector<Entry>> APIClient::list_dir(const std::string& path) const {
  qm::HttpRequest req;
  req.url = fmt::format("{}/api/dam/drive/ls?path={}", api_url_, query_escape(path));
  req.headers.push_back("Authorization: Bearer " + token_);
  std::string body;
  qm::HttpReplySink sink;
  sink.start = [](const qm::HttpReply& r) -> qm::Status {
    // Refused: stop before the body is read.
    if (r.status != 200) return qm::Err(fmt::format("api error {}", r.status));
    return qm::Status::Ok();
  };
  sink.data = [&body](std::string_view chunk) -> qm::Result<bool> {
    body.append(chunk);
    return true;
  };
  QM_RETURN_IF_ERROR(http_->perform(req, sink));
  return decode_entries(body);
}

qm::Result<StorageQuota> APIClient::get_quota() const {
  qm::HttpRequest req;
  req.url = api_url_ + "/api/dam/storage";
  req.headers.push_back("Authorization: Bearer " + token_);
  QM_ASSIGN_OR_RETURN(auto reply, http_->fetch(req));
  return decode_quota(reply.second);
}

UploadSource UploadSource::of(std::string_view bytes) {
  UploadSource source;
  source.size = bytes.size();
  source.read = [bytes](uint64_t offset, std::span<char> out) -> qm::Result<size_t> {
    if (offset >= bytes.size()) return size_t{0};
    std::string_view part = bytes.substr(static_cast<size_t>(offset), out.size());
    std::memcpy(out.data(), part.data(), part.size());
    return part.size();
  };
  return source;
}

qm::Status APIClient::upload_from(const std::string& dir, const std::string& filename,
                                  const UploadSource& source) const {
  UploadForm form = build_upload_form(random_boundary(), dir, filename);
  qm::HttpRequest req;
  req.post = true;
  req.url = api_url_ + "/api/dam/drive/upload";
  req.headers.push_back("Authorization: Bearer " + token_);
  req.headers.push_back("Content-Type: " + form.content_type);
  // The body: the form's head, the file's bytes from the source, its tail.
  const uint64_t head_end = form.head.size();
  const uint64_t content_end = head_end + source.size;
  req.body_size = content_end + form.tail.size();
  req.body = [&](uint64_t offset, std::span<char> out) -> qm::Result<size_t> {
    auto from_text = [&out](const std::string& text, uint64_t at) {
      size_t n = std::min<size_t>(out.size(), text.size() - static_cast<size_t>(at));
      std::memcpy(out.data(), text.data() + at, n);
      return n;
    };
    if (offset < head_end) return from_text(form.head, offset);
    if (offset < content_end) {
      return source.read(offset - head_end, out.first(static_cast<size_t>(
                                                std::min<uint64_t>(out.size(), content_end - offset))));
    }
    if (offset < req.body_size) return from_text(form.tail, offset - content_end);
    return size_t{0};
  };
  QM_ASSIGN_OR_RETURN(auto reply, http_->fetch(req));
  if (reply.first != 200) {
    return qm::Err(fmt::format("upload error {}: {}", reply.first, reply.second));
  }
  return qm::Status::Ok();
}

qm::Result<std::string> APIClient::read_range(const std::string& cdn_url, int64_t offset, int64_t length,
                                             const RangeLimits& limits) const {
  if (offset < 0 || length < 1) return qm::Err("invalid byte range");
  qm::HttpRequest req;
  req.url = cdn_url;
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
  QM_RETURN_IF_ERROR(http_->perform(req, sink));
  return out;
}

std::shared_ptr<APIClient> new_api_client(std::string api_url, std::string token) {
  return std::make_shared<APIClient>(std::move(api_url), std::move(token));
}

}  // namespace tessivault
