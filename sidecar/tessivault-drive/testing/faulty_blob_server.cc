/*
 * Implements FaultyBlobServer with raw sockets: an acceptor thread takes each loopback connection
 * and hands it to a detached thread, which reads one request head, chooses a fault under `mu`,
 * answers and records a ServedRequest. Impl is shared by the server object and every connection
 * thread, so it stays alive until the last of them ends. The destructor sets `stopping`, wakes any
 * pause, shuts the listener to end `accept4`, joins the acceptor and then waits for
 * `open_connections` to reach zero. A size-based fault from `set_fault_from` takes precedence over
 * the cycle and does not advance its count.
 */
#include "sidecar/tessivault-drive/testing/faulty_blob_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "common/unique_fd.h"
#include "sidecar/tessivault-drive/web/loopback_listener.h"

namespace tessivault::testing {
namespace {

// read_head gives up once more than this has arrived without a blank line; the check comes before
// each recv, so up to one buffer more may be read.
constexpr size_t kMaxHead = 64 * 1024;
// The offset of "shifted" bytes used by kNoContentRange and kWrongContentRange.
constexpr int64_t kShift = 7;

// Setup has no error return, so a failure aborts the test process.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "faulty blob server: %s\n", what);
  std::abort();
}

// Sends all of `data`; false when the peer is gone.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE; a send timeout also
    // ends with false.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The request head (up to and without the blank line), or nothing.
std::optional<std::string> read_head(int fd) {
  std::string head;
  char buf[4096];
  // Any bytes after the blank line are dropped: only the head is used.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxHead) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    head.append(buf, static_cast<size_t>(n));
  }
  return head.substr(0, head.find("\r\n\r\n"));
}

// The value of header `name` in `head`, or "".
std::string header_value(const std::string& head, std::string_view name) {
  // Starts after the request line so it is never matched as a header.
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string_view line(head.data() + start, (end == std::string::npos ? head.size() : end) - start);
    // The name must be followed directly by ':' and is compared without case: "range: bytes=0-9"
    // matches "Range" and gives "bytes=0-9". The first match wins.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      line.remove_prefix(name.size() + 1);
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      return std::string(line);
    }
    pos = end;
  }
  return "";
}

// "bytes=a-b" or "bytes=a-": {a, b} (b -1 when open).
std::optional<std::pair<int64_t, int64_t>> parse_range(std::string_view v) {
  constexpr std::string_view kUnit = "bytes=";
  // "bytes=0-499" gives {0, 499} and "bytes=100-" gives {100, -1}; "bytes=9-3" and anything with
  // more after the numbers give nothing, which callers treat as no range.
  if (v.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  v.remove_prefix(kUnit.size());
  int64_t a = -1, b = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), a);
  if (ec != std::errc() || p == v.data() + v.size() || *p != '-') return std::nullopt;
  ++p;
  if (p != v.data() + v.size()) {
    auto [q, ec2] = std::from_chars(p, v.data() + v.size(), b);
    if (ec2 != std::errc() || q != v.data() + v.size() || b < a) return std::nullopt;
  }
  return std::make_pair(a, b);
}

std::string reply_head(const std::string& status, const std::string& content_range,
                       std::optional<size_t> length) {
  std::string h = "HTTP/1.1 " + status + "\r\nContent-Type: application/octet-stream\r\n";
  if (!content_range.empty()) h += "Content-Range: " + content_range + "\r\n";
  // Without a length the body ends only with the connection, which kUntilClose relies on.
  if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
  return h + "Connection: close\r\n\r\n";
}

std::string content_range(int64_t first, int64_t last, int64_t total) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total);
}

}  // namespace

// Lock order: `mu` is the only lock; it is never held while sending.
struct FaultyBlobServer::Impl : std::enable_shared_from_this<Impl> {
  qm::UniqueFd listener;
  int port = 0;
  std::thread acceptor;

  mutable std::mutex mu;  // guards everything below
  std::condition_variable cv;  // signalled on stop and when a connection ends
  bool stopping = false;
  int open_connections = 0;
  // Only grows, unlike `open_connections`.
  uint64_t accepted = 0;
  std::map<std::string, std::shared_ptr<const std::string>> blobs;
  std::vector<Fault> cycle;
  // Position in `cycle`; reset by `set_faults`.
  uint64_t count = 0;
  std::chrono::milliseconds stall{1000};
  std::chrono::milliseconds trickle{500};
  Fault long_fault = Fault::kNone;
  // Compared with the bytes a request asks for, not with the blob's size.
  int64_t long_from = 0;
  std::vector<ServedRequest> served;

  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Any other error ends the loop, including the one `accept4` returns after the destructor
        // shuts the listener.
        return;  // shut down
      }
      {
        std::lock_guard lock(mu);
        // Counted before the connection thread starts, so the destructor's wait already includes
        // it.
        ++open_connections;
        ++accepted;
      }
      // Holding `shared_from_this()` keeps Impl alive while the detached thread runs. Only
      // requests whose path starts with "/b/" are recorded; unknown ids among them are.
      std::thread([self = shared_from_this(), fd] {
        ServedRequest r = self->serve(fd);  // closes fd
        std::lock_guard lock(self->mu);
        if (!r.id.empty()) self->served.push_back(std::move(r));
        --self->open_connections;
        // Wakes the destructor's wait; pauses woken this way keep waiting, since their predicate
        // is `stopping`.
        self->cv.notify_all();
      }).detach();
    }
  }

  bool stopped() {
    std::lock_guard lock(mu);
    return stopping;
  }

  // Waits for `t`, or less when the server stops.
  void pause(std::chrono::milliseconds t) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, t, [this] { return stopping; });
  }

  ServedRequest serve(int raw_fd) {
    qm::UniqueFd fd(raw_fd);
    // 10-second send and receive timeouts, so a client that never sends or never reads ties up a
    // thread at most that long per call.
    struct timeval tv {10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ServedRequest r;
    auto head = read_head(fd.get());
    if (!head) return r;
    // "GET /b/<id> HTTP/1.1"
    size_t sp1 = head->find(' ');
    size_t sp2 = head->find(' ', sp1 + 1);
    // The text between the first two spaces: "GET /b/x HTTP/1.1" gives "/b/x" and the id "x".
    std::string target = sp1 == std::string::npos ? "" : head->substr(sp1 + 1, sp2 - sp1 - 1);
    if (target.rfind("/b/", 0) != 0) {
      send_all(fd.get(), reply_head("404 Not Found", "", 0));
      return r;
    }
    r.id = target.substr(3);
    r.range = header_value(*head, "Range");

    std::shared_ptr<const std::string> blob;
    std::chrono::milliseconds stall_time, trickle_time;
    {
      std::lock_guard lock(mu);
      if (auto it = blobs.find(r.id); it != blobs.end()) blob = it->second;
      // An unknown id skips the size rule but still takes the next cycle position below.
      if (blob && long_fault != Fault::kNone && asked_bytes(r.range, *blob) >= long_from) {
        r.fault = long_fault;
      } else if (!cycle.empty()) {
        r.fault = cycle[count++ % cycle.size()];
      }
      // Copied under the lock so that `answer` runs, and sends, without it.
      stall_time = stall;
      trickle_time = trickle;
    }
    if (!blob) {
      send_all(fd.get(), reply_head("404 Not Found", "", 0));
      return r;
    }
    answer(fd.get(), *blob, r, stall_time, trickle_time);
    ::shutdown(fd.get(), SHUT_WR);
    return r;
  }

  // How many bytes `range` (a Range header, "" for none) asks of `blob`.
  static int64_t asked_bytes(const std::string& range, const std::string& blob) {
    const auto total = static_cast<int64_t>(blob.size());
    auto r = range.empty() ? std::nullopt : parse_range(range);
    if (!r) return total;
    // For a 1000-byte blob, "bytes=900-1999" asks 100 bytes and "bytes=2000-" asks 0.
    int64_t last = r->second < 0 ? total - 1 : std::min(r->second, total - 1);
    return std::max<int64_t>(0, last - r->first + 1);
  }

  void answer(int fd, const std::string& blob, const ServedRequest& r, std::chrono::milliseconds stall_time,
              std::chrono::milliseconds trickle_time) {
    const auto total = static_cast<int64_t>(blob.size());
    std::optional<std::pair<int64_t, int64_t>> range;
    if (!r.range.empty()) range = parse_range(r.range);
    int64_t first = 0, last = total - 1;
    if (range) {
      first = range->first;
      last = range->second < 0 ? total - 1 : std::min(range->second, total - 1);
      // Only a start past the end gets 416; an end past the end is clamped to the last byte.
      if (first >= total) {
        send_all(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(total) +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
    }
    // For "bytes=100-199" of a 1000-byte blob: len is 100 and half is 50, rounded down for odd
    // lengths.
    const size_t len = static_cast<size_t>(last - first + 1);
    // Views of the blob: a large blob is never copied per request.
    const std::string_view body = std::string_view(blob).substr(static_cast<size_t>(first), len);
    const std::string_view half = body.substr(0, len / 2);
    const std::string status = range ? "206 Partial Content" : "200 OK";
    const std::string cr = range ? content_range(first, last, total) : "";
    // Built only for the two faults that send it: for a 10-byte blob and the range 8-9, the bytes
    // at indices 5 and 6 (15 % 10 and 16 % 10).
    auto shifted = [&] {
      std::string out(len, '\0');
      for (size_t i = 0; i < len; ++i) {
        out[i] = blob[static_cast<size_t>((first + kShift + static_cast<int64_t>(i)) % total)];
      }
      return out;
    };

    switch (r.fault) {
      case Fault::kSlow:
        // Waits, then answers like kNone.
        pause(stall_time);
        [[fallthrough]];
      case Fault::kNone:
        if (send_all(fd, reply_head(status, cr, len))) send_all(fd, body);
        return;
      case Fault::kServerError:
        send_all(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy");
        return;
      case Fault::kShortAnswer: {
        // For "bytes=100-199" the head claims "bytes 100-149/1000"; max(1, ...) keeps the end at
        // least at the start when half is empty.
        std::string short_cr =
            range ? content_range(first, first + std::max<int64_t>(1, static_cast<int64_t>(half.size())) - 1, total) : "";
        if (send_all(fd, reply_head(status, short_cr, half.size()))) send_all(fd, half);
        return;
      }
      case Fault::kCutOff:
        if (send_all(fd, reply_head(status, cr, len))) send_all(fd, half);
        return;
      case Fault::kUntilClose:
        if (send_all(fd, reply_head(status, cr, std::nullopt))) send_all(fd, half);
        return;
      case Fault::kNoContentRange:
        // Head and body go out in one send, and the status is 206 even when no range was asked
        // for.
        send_all(fd, reply_head("206 Partial Content", "", len) + shifted());
        return;
      case Fault::kWrongContentRange:
        send_all(fd, reply_head("206 Partial Content", content_range(first + kShift, last + kShift, total), len) +
                         shifted());
        return;
      case Fault::kWholeObject:
        if (send_all(fd, reply_head("200 OK", "", blob.size()))) send_all(fd, blob);
        return;
      case Fault::kStall:
        // Pauses only when both sends got through; returning then ends the connection.
        if (send_all(fd, reply_head(status, cr, len)) && send_all(fd, half)) pause(stall_time);
        return;
      case Fault::kStallEarly:
        if (send_all(fd, reply_head(status, cr, len)) && send_all(fd, body.substr(0, 1024))) pause(stall_time);
        return;
      case Fault::kTrickle:
        if (!send_all(fd, reply_head(status, cr, len))) return;
        // Checks `stopped()` before each byte, so the destructor ends a trickle early.
        for (size_t i = 0; i < len && !stopped(); ++i) {
          if (!send_all(fd, body.substr(i, 1))) return;
          pause(trickle_time);
        }
        return;
    }
  }
};

FaultyBlobServer::FaultyBlobServer() : impl_(std::make_shared<Impl>()) {
  Impl& s = *impl_;
  // Port 0 lets the system choose a free port.
  auto listener = listen_loopback(0);
  if (!listener.ok()) fail(listener.error().c_str());
  s.listener = std::move(listener->fd);
  s.port = listener->port;
  s.acceptor = std::thread([impl = impl_] { impl->accept_loop(); });
}

FaultyBlobServer::~FaultyBlobServer() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
  }
  s.cv.notify_all();
  ::shutdown(s.listener.get(), SHUT_RDWR);  // wakes accept
  s.acceptor.join();
  std::unique_lock lock(s.mu);
  // Connection threads are detached, so this wait is what guarantees they have all ended; stalls
  // and trickles end early because `stopping` is set.
  s.cv.wait(lock, [&s] { return s.open_connections == 0; });
}

std::string FaultyBlobServer::add_blob(const std::string& id, std::string bytes) {
  return add_blob(id, std::make_shared<const std::string>(std::move(bytes)));
}

std::string FaultyBlobServer::add_blob(const std::string& id, std::shared_ptr<const std::string> bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->blobs[id] = std::move(bytes);
  // Replacing an id affects only later requests; one in flight keeps the bytes it already holds.
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/b/" + id;
}

void FaultyBlobServer::set_fault_from(Fault fault, int64_t min_bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->long_fault = fault;
  impl_->long_from = min_bytes;
}

void FaultyBlobServer::set_trickle_interval(std::chrono::milliseconds t) {
  std::lock_guard lock(impl_->mu);
  impl_->trickle = t;
}

void FaultyBlobServer::set_faults(std::vector<Fault> cycle) {
  std::lock_guard lock(impl_->mu);
  impl_->cycle = std::move(cycle);
  // Restarting the count makes the next request get the new cycle's first fault.
  impl_->count = 0;
}

void FaultyBlobServer::set_stall_time(std::chrono::milliseconds t) {
  std::lock_guard lock(impl_->mu);
  impl_->stall = t;
}

uint64_t FaultyBlobServer::accepted_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

int FaultyBlobServer::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open_connections;
}

std::vector<ServedRequest> FaultyBlobServer::served() const {
  std::lock_guard lock(impl_->mu);
  return impl_->served;
}

}  // namespace tessivault::testing
