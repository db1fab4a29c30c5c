/*
 * Adds the three management endpoints to a loopback server and runs it on the fixed management
 * port, writing any failure to listen or serve to standard error.
 */
#include "sidecar/tessivault-drive/web/mgmt_api.h"

#include <httplib.h>

#include <cstdio>

#include "sidecar/tessivault-drive/web/http_handlers.h"

namespace tessivault {

// Every method reaches each handler, because no route filters by method.
void add_management_routes(httplib::Server& server) {
  route_any_method(server, "/status", handle_status);
  route_any_method(server, "/quit", handle_quit);
  route_any_method(server, "/pin", handle_pin);
}

qm::Result<std::unique_ptr<LoopbackServer>> listen_management_api(int port) {
  return LoopbackServer::listen(port, add_management_routes);
}

void run_management_api() {
  auto server = listen_management_api(kMgmtPort);
  qm::Status status = server.ok() ? (*server)->serve() : server.status();
  if (!status.ok()) std::fprintf(stderr, "mgmt server: %s\n", status.error().c_str());
}

}  // namespace tessivault
