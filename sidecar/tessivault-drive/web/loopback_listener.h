// A listening TCP socket on the loopback address: the one way the drive's
// servers (and the tests' stand-in servers and port holders) open one.
#pragma once

#include "common/result.h"
#include "common/unique_fd.h"

namespace tessivault {

struct LoopbackListener {
  qm::UniqueFd fd;  // listening, close-on-exec
  int port = 0;     // the port bound
};

// Opens a socket listening on 127.0.0.1:`port` (0: a free port the system
// picks), with SO_REUSEADDR so a port left in TIME_WAIT can be bound again.
// The error names the step that failed: "socket: ", "bind: ", "listen: " or
// "getsockname: ", then the system's text.
qm::Result<LoopbackListener> listen_loopback(int port);

}  // namespace tessivault
