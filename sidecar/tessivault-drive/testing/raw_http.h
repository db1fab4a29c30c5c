// One HTTP request written byte for byte to a loopback port, for tests that
// need a request no HTTP client library sends (for example a POST with
// neither a body nor a Content-Length).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessivault::testing {

// The answer as it came over the wire.
struct RawReply {
  int status = 0;       // from the status line
  std::string headers;  // the header lines as sent, without the blank line
  std::string body;     // everything after the blank line
};

// Connects to 127.0.0.1:`port`, writes `request` as it is and reads until the
// server closes the connection (so send "Connection: close"). Nothing when
// the connection fails, no answer arrives within `seconds`, or the answer has
// no status line.
std::optional<RawReply> send_raw_request(int port, std::string_view request, int seconds = 20);

}  // namespace tessivault::testing
