// One ranged GET of a download URL kept streaming on its own thread into a
// window of memory, so that a file read front to back is served from memory
// while its next bytes are already on the way, instead of one request per
// read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace qm {
class HttpClient;
}  // namespace qm

namespace tessivault {

// Safe for use from any number of threads. Lock: mu_ guards the window and
// the state below it; it is a leaf, never held across a network call.
class RangeStream {
 public:
  // Bytes held in memory: those not yet read, plus a little behind the
  // furthest read for reads that arrive slightly out of order.
  static constexpr int64_t kWindow = 8 << 20;
  static constexpr int64_t kKeepBehind = 1 << 20;
  // How far past the bytes received a read may start and still be this
  // stream's to serve; further on it is a seek.
  static constexpr int64_t kReach = 2 << 20;
  // The longest a read waits for this stream's bytes. A stream that cannot
  // give a read its bytes by then is given up: too slow to serve reads.
  static constexpr std::chrono::seconds kReadWait{2};
  // A stream whose window is full and that nobody reads from for this long
  // ends, giving back its thread and its connection.
  static constexpr std::chrono::seconds kIdleLimit{2};

  // Starts, as a background transfer, GET `url` with "Range: bytes=<start>-
  // <end - 1>" through `http` (held until the transfer ends). Only
  // a 206 answer whose Content-Range starts at `start` and, when
  // `object_size` is above 0, tells no other total than that is taken; its
  // bytes are kept no further than the range it names and than `end`.
  // Null when the process already runs as many streams as its descriptors
  // allow (see stream_limit()): the caller reads by range instead.
  static std::shared_ptr<RangeStream> start(std::shared_ptr<const qm::HttpClient> http, std::string url, int64_t start,
                                            int64_t end, int64_t object_size);

  // How many streams may run at once: a share of the descriptors the
  // process may hold, as each holds a connection.
  static int64_t stream_limit();

  RangeStream(std::string url, int64_t start, int64_t end, int64_t object_size);
  ~RangeStream();
  RangeStream(const RangeStream&) = delete;
  RangeStream& operator=(const RangeStream&) = delete;

  const std::string& url() const { return url_; }

  // True when the read of [offset, offset + n) is this stream's to serve:
  // its bytes arrived, or the stream runs and will bring them without the
  // read itself freeing room in the window, starting at most kReach past the
  // bytes received.
  bool covers(int64_t offset, int64_t n);

  // Copies the bytes [offset, offset + out.size()) once they have arrived,
  // waiting for them until `deadline` at most. Nothing when this stream
  // cannot give all of them: they are not its to serve, the answer was
  // refused, ended or broke off before them, they did not come by `deadline`
  // (the stream is then given up), the stream was stopped, or the read was
  // given up (qm::cancelled()). The caller then reads the span by itself; a
  // byte this returns is always the asset's byte at its offset, as the server
  // placed it.
  std::optional<size_t> read(int64_t offset, std::span<char> out, std::chrono::steady_clock::time_point deadline);

  // Ends the transfer at its next chunk; later reads get only bytes that
  // arrived before.
  void stop();

  // True once a new stream would fare no better for this reader: the server
  // answered with anything but a partial answer of the listed object that
  // starts where asked (e.g. a server that ignores ranges), or the stream
  // was too slow to serve a read.
  bool given_up();

 private:
  // The body of the streaming thread.
  void run(const qm::HttpClient& http);
  // Takes one chunk of the body; false stops the transfer.
  bool take(const char* data, size_t n);

  const std::string url_;
  const int64_t start_;
  const int64_t object_size_;

  std::mutex mu_;
  std::condition_variable arrived_;  // more bytes, or the end
  std::condition_variable room_;     // the window moved on, or stop
  char* ring_ = nullptr;             // kWindow bytes; byte at offset p is ring_[p % kWindow]
  int64_t end_;                      // past the last byte the answer may give
  int64_t base_;                     // the oldest byte still held
  int64_t received_;                 // past the last byte arrived
  bool finished_ = false;            // no more bytes will come
  bool failed_ = false;              // refused, or stopped before its end
  bool given_up_ = false;            // refused, or too slow for a read
  bool stopped_ = false;
};

}  // namespace tessivault
