#include "sidecar/tessivault-drive/service/range_stream.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "common/cancel.h"
#include "common/http_client.h"
#include "sidecar/tessivault-drive/background_task.h"
#include "sidecar/tessivault-drive/descriptor_limit.h"
#include "sidecar/tessivault-drive/service/content_range.h"

namespace tessivault {

namespace {

// Streams started and not yet ended (their thread included).
std::atomic<int64_t> live_streams{0};

}  // namespace

int64_t RangeStream::stream_limit() { return std::max<int64_t>(4, descriptor_limit() / 8); }

std::shared_ptr<RangeStream> RangeStream::start(std::shared_ptr<const qm::HttpClient> http, std::string url, int64_t start,
                                                int64_t end, int64_t object_size) {
  if (live_streams.fetch_add(1) >= stream_limit()) {
    live_streams.fetch_sub(1);
    return nullptr;
  }
  auto stream = std::make_shared<RangeStream>(std::move(url), start, end, object_size);
  // On a thread at once, never behind other transfers: a read may be
  // waiting for it. It ends with its range, when stopped, when nobody reads
  // for kIdleLimit, or by the client's stall limit.
  run_in_background([stream, http = std::move(http)] {
    stream->run(*http);
    live_streams.fetch_sub(1);
  });
  return stream;
}

RangeStream::RangeStream(std::string url, int64_t start, int64_t end, int64_t object_size)
    : url_(std::move(url)), start_(start), object_size_(object_size), end_(end), base_(start), received_(start) {}

RangeStream::~RangeStream() {
  if (ring_ != nullptr) ::munmap(ring_, kWindow);
}

void RangeStream::run(const qm::HttpClient& http) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Fresh memory, in large pages where the system offers them: a few page
    // faults per stream instead of one per 4 KiB.
    void* p = ::mmap(nullptr, kWindow, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      finished_ = failed_ = true;
      arrived_.notify_all();
      return;
    }
    ::madvise(p, kWindow, MADV_HUGEPAGE);
    ring_ = static_cast<char*>(p);
  }
  qm::HttpRequest req;
  req.url = url_;
  req.headers.push_back(fmt::format("Range: bytes={}-{}", start_, end_ - 1));
  qm::HttpReplySink sink;
  sink.start = [this](const qm::HttpReply& r) -> qm::Status {
    // The same rule as a single ranged read: a partial answer counts only
    // where it says it starts, and holds no more than it says it holds.
    // And of the listed object: a total that differs is another object.
    auto range = parse_content_range(r.content_range);
    std::lock_guard lock(mu_);
    if (r.status != 206 || !range || range->first != start_ ||
        !changed_object_reason(r.status, r.content_range, r.content_length, object_size_).empty()) {
      given_up_ = true;
      return qm::Err("not a partial answer of the listed object from the asked start");
    }
    end_ = std::min(end_, range->last + 1);
    return qm::Status::Ok();
  };
  sink.data = [this](std::string_view chunk) -> qm::Result<bool> { return take(chunk.data(), chunk.size()); };
  qm::Result<qm::HttpReply> reply = http.perform(req, sink);
  std::lock_guard lock(mu_);
  finished_ = true;
  // A body that ended before its range is over is as good as a failure: the
  // bytes that came stay right, the rest is read by range.
  if (!reply.ok() || received_ < end_) failed_ = true;
  arrived_.notify_all();
}

bool RangeStream::take(const char* data, size_t n) {
  std::unique_lock lock(mu_);
  while (n > 0) {
    if (stopped_) return false;
    if (received_ >= end_) return false;  // more than the range holds: the rest is not believed
    int64_t free = kWindow - (received_ - base_);
    if (free == 0) {
      if (!room_.wait_for(lock, kIdleLimit, [&] { return stopped_ || received_ - base_ < kWindow; })) {
        stopped_ = true;  // nobody reads: give the connection up
        failed_ = true;
        return false;
      }
      continue;
    }
    auto k = static_cast<size_t>(std::min<int64_t>({free, static_cast<int64_t>(n), end_ - received_}));
    // Into the ring, in at most two pieces, without the lock: the room past
    // `received_` is read by nobody (readers copy only what arrived, under
    // the lock), and it only grows while the lock is let go.
    size_t at = static_cast<size_t>(received_ % kWindow);
    size_t first = std::min(k, static_cast<size_t>(kWindow) - at);
    lock.unlock();
    std::memcpy(ring_ + at, data, first);
    std::memcpy(ring_, data + first, k - first);
    lock.lock();
    received_ += static_cast<int64_t>(k);
    data += k;
    n -= k;
    arrived_.notify_all();
  }
  return true;
}

bool RangeStream::covers(int64_t offset, int64_t n) {
  std::lock_guard lock(mu_);
  if (offset < base_ || offset + n > end_) return false;
  if (offset + n <= received_) return true;
  // A read the window cannot take until the read itself frees room would
  // wait for nothing: it is a seek.
  return !finished_ && !stopped_ && offset + n <= base_ + kWindow && offset <= received_ + kReach;
}

std::optional<size_t> RangeStream::read(int64_t offset, std::span<char> out,
                                        std::chrono::steady_clock::time_point deadline) {
  const auto n = static_cast<int64_t>(out.size());
  // A read given up (its reader was interrupted, the drive ends) stops waiting at once.
  qm::CancelWake wake([this] {
    std::lock_guard lock(mu_);
    arrived_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (offset < base_ || offset + n > end_ || n > kWindow - kKeepBehind) return std::nullopt;
  // One deadline for the whole read, not renewed by each byte that trickles in.
  if (!arrived_.wait_until(lock, deadline, [&] {
        return received_ >= offset + n || finished_ || stopped_ || qm::cancelled();
      })) {
    // Too slow to serve reads: given up, its reader goes on by range.
    given_up_ = stopped_ = true;
    room_.notify_all();
    return std::nullopt;
  }
  if (qm::cancelled()) return std::nullopt;
  if (received_ < offset + n || offset < base_) return std::nullopt;
  size_t at = static_cast<size_t>(offset % kWindow);
  size_t first = std::min(out.size(), static_cast<size_t>(kWindow) - at);
  std::memcpy(out.data(), ring_ + at, first);
  std::memcpy(out.data() + first, ring_, out.size() - first);
  // Frees the room behind the read, keeping a little for stragglers.
  int64_t keep_from = std::min(offset + n - kKeepBehind, received_);
  if (keep_from > base_) {
    base_ = keep_from;
    room_.notify_all();
  }
  return out.size();
}

bool RangeStream::given_up() {
  std::lock_guard lock(mu_);
  return given_up_;
}

void RangeStream::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  room_.notify_all();
  arrived_.notify_all();
}

}  // namespace tessivault
