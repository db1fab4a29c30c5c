#include "sidecar/tessivault-drive/web/mgmt_api.h"

#include <httplib.h>

#include <cstdio>

#include "sidecar/tessivault-drive/web/http_handlers.h"

namespace tessivault {

void addManagementRoutes(httplib::Server& server) {
  routeAnyMethod(server, "/status", handleStatus);
  routeAnyMethod(server, "/quit", handleQuit);
  routeAnyMethod(server, "/pin", handlePin);
}

qm::Result<std::unique_ptr<LoopbackServer>> listenManagementAPI(int port) {
  return LoopbackServer::Listen(port, addManagementRoutes);
}

void runManagementAPI() {
  auto server = listenManagementAPI(mgmtPort);
  qm::Status status = server.ok() ? (*server)->Serve() : server.status();
  if (!status.ok()) std::fprintf(stderr, "mgmt server: %s\n", status.error().c_str());
}

}  // namespace tessivault
