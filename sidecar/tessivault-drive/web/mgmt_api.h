// The management API of the standalone mode on 127.0.0.1:37891: "/status",
// "/quit" and "/pin"; every other path gets the server's 404 reply.
#pragma once

#include <memory>

#include "common/result.h"
#include "sidecar/tessivault-drive/web/loopback_server.h"

namespace httplib {
class Server;
}

namespace tessivault {

// Adds the three routes of the management API.
void add_management_routes(httplib::Server& server);

// A management server listening on 127.0.0.1:`port` (0: a free port), not
// yet serving: serve() on the calling thread, or start() beside the mount.
qm::Result<std::unique_ptr<LoopbackServer>> listen_management_api(int port);

// Listens on kMgmtPort and serves on the calling thread until serving fails;
// then, and when it cannot listen, writes "mgmt server: <error>" to standard
// error and returns (the drive stays mounted without the API). Meant to run
// as a background task beside the mount for the life of the process.
void run_management_api();

}  // namespace tessivault
