// The HTTP server under the setup wizard and the management API: one
// listening socket on 127.0.0.1, requests refused with 403 before any route
// unless request_allowed, each connection served by a task of the server's
// pool.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tessivault {

// The port of the setup wizard and of the management API: 37891 in the
// program, a port of the build folder's own in the test variant. Defined in
// a file the build generates (web/mgmt_port.cc.in).
extern const int kMgmtPort;

// A request handler.
using HttpHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Routes `pattern` (a regular expression matched against the whole path) to
// `handler` for every method the server knows (GET, HEAD, POST, PUT, PATCH,
// DELETE, OPTIONS): no route restricts the method by itself.
void route_any_method(httplib::Server& server, const std::string& pattern, HttpHandler handler);

class LoopbackServer {
 public:
  using Routes = std::function<void(httplib::Server&)>;

  // Listens on 127.0.0.1:`port` (0: a free port) and adds the routes. Fails
  // with "listen tcp 127.0.0.1:<port>: <step>: <system message> (os error N)".
  static qm::Result<std::unique_ptr<LoopbackServer>> listen(int port, const Routes& routes);

  // close().
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The port listened on.
  int port() const;
  // "http://127.0.0.1:<port>".
  std::string url() const;

  // Serves on the calling thread until close() (success) or until accepting
  // fails (an error text). Returns once the connections' tasks have ended.
  // Called once, either this or `start`.
  qm::Status serve();

  // Serves on a background thread and calls `on_end` there with `serve`'s
  // result. That thread keeps the server's state alive by itself, so it may
  // outlive this object: `on_end` must capture nothing that may die first.
  void start(std::function<void(const qm::Status&)> on_end);

  // Closes at once: the listener is closed, and a request still arriving on
  // an open connection is refused (503, connection closed). Waits neither for
  // requests in progress nor for the serving thread. Idempotent.
  void close();

 private:
  struct State;
  explicit LoopbackServer(std::shared_ptr<State> state);
  // Runs the serving loop; success when it ended through close().
  static qm::Status serve_state(State& state);
  std::shared_ptr<State> state_;
};

}  // namespace tessivault
