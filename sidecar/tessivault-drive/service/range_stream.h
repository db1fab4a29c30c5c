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
  // A read that sees no byte arrive for this long stops waiting.
  static constexpr std::chrono::seconds kStallWait{5};
  // A stream nobody reads from for this long gives up its connection.
  static constexpr std::chrono::seconds kIdleLimit{30};

  // Starts, as a background transfer, GET `url` with "Range: bytes=<start>-
  // <end - 1>" through `http` (which must live as long as the process). Only
  // a 206 answer whose Content-Range starts at `start` is taken; its bytes
  // are kept no further than the range it names and than `end`.
  static std::shared_ptr<RangeStream> start(const qm::HttpClient& http, std::string url, int64_t start,
                                            int64_t end);

  RangeStream(std::string url, int64_t start, int64_t end);
  ~RangeStream();
  RangeStream(const RangeStream&) = delete;
  RangeStream& operator=(const RangeStream&) = delete;

  const std::string& url() const { return url_; }

  // True when a read at `offset` is this stream's to serve: inside the window
  // or not far past the bytes received, and the stream has not failed.
  bool covers(int64_t offset);

  // Copies the bytes [offset, offset + out.size()) once they have arrived.
  // Nothing when this stream cannot give all of them: the offset is not
  // covered, the answer was refused, ended or broke off before them, no byte
  // came for kStallWait, the stream was stopped, or the read was given up
  // (qm::cancelled()). The caller then reads the
  // span by itself; a byte this returns is always the asset's byte at its
  // offset, as the server placed it.
  std::optional<size_t> read(int64_t offset, std::span<char> out);

  // Ends the transfer at its next chunk; later reads get nothing.
  void stop();

  // True once the server answered with anything but a partial answer that
  // starts where asked (e.g. a server that ignores ranges): a new stream
  // would fare no better.
  bool refused();

 private:
  // The body of the streaming thread.
  void run(const qm::HttpClient& http);
  // Takes one chunk of the body; false stops the transfer.
  bool take(const char* data, size_t n);

  const std::string url_;
  const int64_t start_;

  std::mutex mu_;
  std::condition_variable arrived_;  // more bytes, or the end
  std::condition_variable room_;     // the window moved on, or stop
  char* ring_ = nullptr;             // kWindow bytes; byte at offset p is ring_[p % kWindow]
  int64_t end_;                      // past the last byte the answer may give
  int64_t base_;                     // the oldest byte still held
  int64_t received_;                 // past the last byte arrived
  bool finished_ = false;            // no more bytes will come
  bool failed_ = false;              // refused, or stopped before its end
  bool refused_ = false;             // not a partial answer from `start_`
  bool stopped_ = false;
};

}  // namespace tessivault
