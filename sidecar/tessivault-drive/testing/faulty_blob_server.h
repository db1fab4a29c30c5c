// A download server for tests that answers badly on purpose: plain sockets on
// 127.0.0.1 (a free port), one request per connection ("Connection: close"),
// so it can send what an HTTP library never would: bodies cut short, bodies
// that end only with the connection, partial answers without or with a wrong
// Content-Range.
//
//   GET /b/<id>   the blob's bytes. Correctly answered, "Range: bytes=a-b"
//                 gets 206 with its Content-Range and any other request 200
//                 with the whole blob, both with Content-Length; an unknown id
//                 gets 404 and a range that starts past the end 416.
//
// Which requests are answered badly is set by a cycle of faults: the k-th
// request (counted over all blobs, in the order they arrive) gets fault
// k modulo the cycle's length. Every setter may be called while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessivault::testing {

// One way of answering a blob request. "Half" is half of the bytes a correct
// answer holds (rounded down). "Shifted" bytes are the blob's bytes seven
// further on (wrapping round at its end): the right length, the wrong bytes.
enum class Fault {
  kNone,               // the correct answer
  kServerError,        // 503 with a short text
  kShortAnswer,        // complete as HTTP goes but half the bytes: a range gets
                       // 206 with a Content-Range for that half, a whole
                       // request 200 with half of the blob
  kCutOff,             // the correct head, then half the body and the connection closes
  kUntilClose,         // the correct head without Content-Length, half the body, then the
                       // connection closes (to the client the body looks complete)
  kNoContentRange,     // 206 without Content-Range, shifted bytes
  kWrongContentRange,  // 206 whose Content-Range starts seven bytes later, shifted bytes
  kWholeObject,        // 200 with the whole blob, also for a range (a server that
                       // ignores ranges: a correct answer)
  kStall,              // the correct head and half the body, nothing for the stall
                       // time, then the connection closes
  kSlow,               // nothing for the stall time, then the correct answer
  kStallEarly,         // the correct head and the first KiB of the body, nothing for the
                       // stall time, then the connection closes
  kTrickle,            // the correct head, then the body one byte per trickle interval
};

// One request as answered (recorded once the connection is closed).
struct ServedRequest {
  std::string id;     // the blob id asked for
  std::string range;  // the Range header, "" when none
  Fault fault = Fault::kNone;
};

class FaultyBlobServer {
 public:
  // Starts listening before returning.
  FaultyBlobServer();
  // Ends every stall, waits for every connection to be closed and stops.
  ~FaultyBlobServer();
  FaultyBlobServer(const FaultyBlobServer&) = delete;
  FaultyBlobServer& operator=(const FaultyBlobServer&) = delete;

  // Adds or replaces the blob `id`; returns its URL, "http://127.0.0.1:<port>/b/<id>".
  std::string add_blob(const std::string& id, std::string bytes);
  // The same with bytes that many blobs may share (never copied per request).
  std::string add_blob(const std::string& id, std::shared_ptr<const std::string> bytes);
  // From now on requests are answered by this cycle of faults (empty: all
  // correctly). The request count starts again at 0.
  void set_faults(std::vector<Fault> cycle);
  // From now on every request that asks for at least `min_bytes` (a request
  // without a range asks for the whole blob) gets `fault`, outside the cycle
  // (which it does not advance); kNone ends this.
  void set_fault_from(Fault fault, int64_t min_bytes);
  // How long kStall, kStallEarly and kSlow wait (default 1 s); they end at
  // once when the server stops.
  void set_stall_time(std::chrono::milliseconds t);
  // How often kTrickle sends its next byte (default 500 ms).
  void set_trickle_interval(std::chrono::milliseconds t);

  // Connections open now (requests being answered).
  int open_connections() const;
  // Connections taken since the server started, also those already closed:
  // "a new one came" without racing old ones that close meanwhile.
  uint64_t accepted_connections() const;

  // The requests answered so far, in the order they ended.
  std::vector<ServedRequest> served() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessivault::testing
