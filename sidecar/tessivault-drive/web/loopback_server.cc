#include "sidecar/tessivault-drive/web/loopback_server.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/os_error.h"
#include "sidecar/tessivault-drive/background_task.h"
#include "sidecar/tessivault-drive/web/http_reply.h"
#include "sidecar/tessivault-drive/web/loopback_listener.h"
#include "sidecar/tessivault-drive/web/request_guard.h"

namespace tessivault {
namespace {

// Bodies above this are refused (413) before any handler: every form these
// servers read is tiny.
constexpr size_t kMaxPayload = 10 << 20;

// httplib's server with a listener we open ourselves (for exact error texts)
// and close ourselves (its stop() does nothing before its loop has started).
class ListeningServer : public httplib::Server {
 public:
  // Opens the listening socket on 127.0.0.1:`port`; the port bound.
  qm::Result<int> bind_loopback(int port) {
    auto listener = listen_loopback(port);
    if (!listener.ok()) return qm::Err("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + listener.error());
    svr_sock_ = listener->fd.release();
    return listener->port;
  }

  // Closes the listener; the serving loop, running or not yet started, ends.
  void close_listener() {
    int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
};

// A request with neither Content-Length nor Transfer-Encoding has no body
// (`curl -X POST` sends such a POST). httplib 0.11 instead reads a POST's
// body until the connection closes, which never happens while the client
// waits for the answer, and so answers an empty 400 after its read time-out.
// Stating the empty body's length lets the request reach its handler. Runs in
// the pre-routing hook, before httplib reads any body; the request it is
// given is httplib's own modifiable object, handed over as const.
void mark_bodyless_request(const httplib::Request& req) {
  if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) return;
  const_cast<httplib::Request&>(req).headers.emplace("Content-Length", "0");
}

}  // namespace

struct LoopbackServer::State {
  ListeningServer http;
  int port = 0;
  std::atomic<bool> closed{false};
};

void route_any_method(httplib::Server& server, const std::string& pattern, HttpHandler handler) {
  server.Get(pattern, handler);  // also answers HEAD
  server.Post(pattern, handler);
  server.Put(pattern, handler);
  server.Patch(pattern, handler);
  server.Delete(pattern, handler);
  server.Options(pattern, handler);
}

qm::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::listen(int port,
                                                                   const Routes& routes) {
  auto state = std::make_shared<State>();
  auto bound = state->http.bind_loopback(port);
  QM_RETURN_IF_ERROR(bound);
  state->port = *bound;
  httplib::Server& http = state->http;
  // httplib's defaults are Nagle on and five requests per connection.
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(1000);
  http.set_payload_max_length(kMaxPayload);
  // The state owns the server, so the guard may only see the state weakly.
  std::weak_ptr<State> weak = state;
  http.set_pre_routing_handler([weak](const httplib::Request& req, httplib::Response& res) {
    auto s = weak.lock();
    if (!s || s->closed) {
      res.set_header("Connection", "close");
      reply_error(res, 503, "server closed");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!request_allowed(req, s->port)) {
      reply_error(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    mark_bodyless_request(req);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  routes(http);
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(state)));
}

LoopbackServer::LoopbackServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

LoopbackServer::~LoopbackServer() { close(); }

int LoopbackServer::port() const { return state_->port; }

std::string LoopbackServer::url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

qm::Status LoopbackServer::serve_state(State& state) {
  bool ok = state.http.listen_after_bind();
  if (state.closed) return qm::Status::Ok();
  return qm::Err(ok ? "server stopped" : "accept failed");
}

qm::Status LoopbackServer::serve() { return serve_state(*state_); }

void LoopbackServer::start(std::function<void(const qm::Status&)> on_end) {
  run_on_own_thread("a loopback server", [state = state_, on_end = std::move(on_end)] {
    qm::Status status = serve_state(*state);
    if (on_end) on_end(status);
  });
}

void LoopbackServer::close() {
  state_->closed = true;
  state_->http.close_listener();
}

}  // namespace tessivault
