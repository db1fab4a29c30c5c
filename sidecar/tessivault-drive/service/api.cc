/*
 * Talks to the asset service over qm::HttpClient, sending the bearer token with every request.
 * list_dir streams the listing into a string and decodes it after a 200; get_quota fetches and
 * decodes the quota. upload_from sends a multipart form whose body is never assembled in memory: a
 * callback serves each offset from the form's head, the source's bytes or the form's tail.
 */
#include "sidecar/tessivault-drive/service/api.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/http_client.h"
#include "sidecar/tessivault-drive/service/upload_form.h"

namespace tessivault {
namespace {

// Every request's overall limit.
constexpr long kRequestLimitMs = 30'000;

}  // namespace

APIClient::APIClient(std::string api_url, std::string token, std::shared_ptr<const AssetReader> assets)
    : api_url_(std::move(api_url)),
      token_(std::move(token)),
      // Uploads go out in fewer, larger writes.
      http_(std::make_unique<qm::HttpClient>(
          qm::HttpClientOptions{.timeout_ms = kRequestLimitMs, .send_buffer_bytes = 1 << 20})),
      assets_(assets ? std::move(assets) : std::make_shared<const AssetReader>()) {}

APIClient::~APIClient() = default;

qm::Result<std::vector<Entry>> APIClient::list_dir(const std::string& path) const {
  qm::HttpRequest req;
  req.url = fmt::format("{}/api/dam/drive/ls?path={}", api_url_, query_escape(path));
  req.headers.push_back("Authorization: Bearer " + token_);
  std::string body;
  qm::HttpReplySink sink;
  // A status other than 200 ends the transfer before any body byte, and perform returns this
  // error.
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
  // Only the view is captured, so the bytes must outlive the returned source.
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
  // The callback captures form, source and req by reference, so it is valid only while fetch runs
  // inside this call. Example: a 100-byte head, a 1000-byte source and a 50-byte tail give
  // body_size 1150. Offset 50 reads the head from byte 50, offset 600 reads the source at 500, and
  // offset 1120 reads the tail at 20.
  req.body = [&](uint64_t offset, std::span<char> out) -> qm::Result<size_t> {
    auto from_text = [&out](const std::string& text, uint64_t at) {
      // Copies at most what out holds, starting at the given position in the text.
      size_t n = std::min<size_t>(out.size(), text.size() - static_cast<size_t>(at));
      std::memcpy(out.data(), text.data() + at, n);
      return n;
    };
    // Each call serves from one part only, so a read that crosses into the next part returns fewer
    // bytes than out holds.
    if (offset < head_end) return from_text(form.head, offset);
    if (offset < content_end) {
      // Capping out at content_end keeps the source from writing into the tail's place.
      return source.read(offset - head_end, out.first(static_cast<size_t>(
                                                std::min<uint64_t>(out.size(), content_end - offset))));
    }
    if (offset < req.body_size) return from_text(form.tail, offset - content_end);
    return size_t{0};
  };
  QM_ASSIGN_OR_RETURN(auto reply, http_->fetch(req));
  // The reply body goes into the error text along with the status.
  if (reply.first != 200) {
    return qm::Err(fmt::format("upload error {}: {}", reply.first, reply.second));
  }
  return qm::Status::Ok();
}

std::shared_ptr<APIClient> new_api_client(std::string api_url, std::string token) {
  return std::make_shared<APIClient>(std::move(api_url), std::move(token));
}

}  // namespace tessivault
