#include "sidecar/tessivault-drive/web/setup_server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "common/process.h"
#include "sidecar/tessivault-drive/background_task.h"
#include "sidecar/tessivault-drive/web/http_handlers.h"

namespace tessivault {

namespace {

// How long xdg-open may take to say it found no browser. One still running
// then has started a browser that keeps it waiting, and is left to run.
constexpr auto kBrowserVerdict = std::chrono::seconds(10);

// Writes the address for the user to open by hand.
void tell_address(const std::string& url) {
  std::fprintf(stderr, "tessivault-drive: no browser could be opened\n  Open %s in a browser to set up the drive\n",
               url.c_str());
}

// Opens `url` in the user's default browser: starts "xdg-open" with it as the
// one argument (no shell) without waiting for it. When no browser can be
// opened (no xdg-open, or it fails within kBrowserVerdict, as on a server or
// over SSH), the address is written so the user can open it by hand.
void open_browser(const std::string& url) {
  auto started = qm::spawn_process("xdg-open", {url});
  if (!started.ok()) {
    tell_address(url);
    return;
  }
  auto child = std::make_shared<qm::Child>(std::move(*started));
  run_on_own_thread("the browser's watch", [child, url] {
    const auto deadline = std::chrono::steady_clock::now() + kBrowserVerdict;
    while (std::chrono::steady_clock::now() < deadline) {
      auto st = child->try_wait();
      if (!st.ok()) break;
      if (st->has_value()) {
        if (!(*st)->success()) tell_address(url);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    child->release();
  });
}

}  // namespace

void add_setup_routes(httplib::Server& server, DoneSignal done) {
  route_any_method(server, "/save", [done](const httplib::Request& req, httplib::Response& res) {
    DoneSignal signal = done;
    handle_save(signal, req, res);
  });
  route_any_method(server, "/status", handle_status);
  route_any_method(server, "/quit", handle_quit);
  route_any_method(server, "/pin", handle_pin);
  // Registered last: the first matching route wins.
  route_any_method(server, ".*", handle_setup_page);
}

qm::Result<std::unique_ptr<SetupWizard>> SetupWizard::listen(int port) {
  DoneSignal done;
  auto server = LoopbackServer::listen(
      port, [done](httplib::Server& http) { add_setup_routes(http, done); });
  QM_RETURN_IF_ERROR(server);
  return std::unique_ptr<SetupWizard>(new SetupWizard(done, std::move(*server)));
}

SetupWizard::SetupWizard(DoneSignal done, std::unique_ptr<LoopbackServer> server)
    : done_(std::move(done)),
      server_(std::move(server)),
      failed_(std::make_shared<std::atomic<bool>>(false)) {}

void SetupWizard::start() {
  // Captures only shared state: the serving thread may outlive the wizard.
  server_->start([done = done_, failed = failed_](const qm::Status& status) mutable {
    if (status.ok()) return;
    std::fprintf(stderr, "setup server: %s\n", status.error().c_str());
    *failed = true;
    done.give();
  });
}

bool SetupWizard::failed() const { return *failed_; }

qm::Status run_setup() {
  auto wizard = SetupWizard::listen(kMgmtPort);
  if (!wizard.ok()) {
    std::fprintf(stderr, "setup server: %s\n", wizard.error().c_str());
    return qm::error_of(wizard);
  }
  (*wizard)->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  open_browser((*wizard)->url());
  (*wizard)->done().wait();
  (*wizard)->close();
  if ((*wizard)->failed()) return qm::Err("setup server stopped");
  return qm::Status::Ok();
}

}  // namespace tessivault
