/*
 * Sends a hand-written HTTP request to a loopback port and reads until the server closes the
 * connection. The reply is then split into the number after the first blank of the status line,
 * the header block up to the first blank line, and the rest as the body.
 */
#include "sidecar/tessivault-drive/testing/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>

#include "common/fd_io.h"
#include "common/unique_fd.h"

namespace tessivault::testing {

std::optional<RawReply> send_raw_request(int port, std::string_view request, int seconds) {
  qm::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  // Bounds every read, so a server that never answers fails the test instead
  // of hanging it.
  timeval limit{seconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Nothing listening on the port makes connect fail, which gives nullopt.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::nullopt;
  }
  if (!qm::write_all(fd.get(), request).ok()) return std::nullopt;
  auto text = qm::read_all(fd.get());
  if (!text.ok()) return std::nullopt;
  // "HTTP/1.1 200 OK\r\n..."
  size_t space = text->find(' ');
  size_t end = text->find("\r\n\r\n");
  // All three must hold: the text starts with "HTTP/", it has a blank, and it has the CRLF CRLF
  // that ends the headers.
  if (text->rfind("HTTP/", 0) != 0 || space == std::string::npos || end == std::string::npos) {
    return std::nullopt;
  }
  RawReply reply;
  reply.status = std::atoi(text->c_str() + space + 1);
  reply.headers = text->substr(0, end);
  // end + 4 skips the four bytes of CRLF CRLF.
  reply.body = text->substr(end + 4);
  return reply;
}

}  // namespace tessivault::testing
