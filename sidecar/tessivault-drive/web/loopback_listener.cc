#include "sidecar/tessivault-drive/web/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "common/os_error.h"

namespace tessivault {

qm::Result<LoopbackListener> listen_loopback(int port) {
  auto failed = [](const char* step) {
    std::string text = qm::last_os_error_text();  // before anything else may touch errno
    return qm::Err(step + (": " + text));
  };
  LoopbackListener l;
  // Close-on-exec, so spawned child processes do not inherit the listening socket.
  l.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.fd.valid()) return failed("socket");
  int yes = 1;
  ::setsockopt(l.fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed("bind");
  if (::listen(l.fd.get(), SOMAXCONN) != 0) return failed("listen");
  // With port 0 the system picks a free port, so the bound port is read back rather than assumed.
  socklen_t len = sizeof addr;
  if (::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failed("getsockname");
  l.port = ntohs(addr.sin_port);
  return l;
}

}  // namespace tessivault
