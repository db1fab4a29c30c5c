#include "sidecar/tessivault-drive/web/setup_server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/process.h"
#include "sidecar/tessivault-drive/web/http_handlers.h"

namespace tessivault {

namespace {

// Opens `url` in the user's default browser: starts "xdg-open" with it as the
// one argument (no shell) and does not wait; a failure to start is ignored.
void openBrowser(const std::string& url) {
  auto child = qm::spawn_process("xdg-open", {url});
  if (child.ok()) child->release();
}

}  // namespace

void addSetupRoutes(httplib::Server& server, DoneSignal done) {
  routeAnyMethod(server, "/save", [done](const httplib::Request& req, httplib::Response& res) {
    DoneSignal signal = done;
    handleSave(signal, req, res);
  });
  routeAnyMethod(server, "/status", handleStatus);
  routeAnyMethod(server, "/quit", handleQuit);
  routeAnyMethod(server, "/pin", handlePin);
  // Registered last: the first matching route wins.
  routeAnyMethod(server, ".*", handleSetupPage);
}

qm::Result<std::unique_ptr<SetupWizard>> SetupWizard::Listen(int port) {
  DoneSignal done;
  auto server = LoopbackServer::Listen(
      port, [done](httplib::Server& http) { addSetupRoutes(http, done); });
  if (!server.ok()) return qm::Err(server.error());
  return std::unique_ptr<SetupWizard>(new SetupWizard(done, std::move(*server)));
}

SetupWizard::SetupWizard(DoneSignal done, std::unique_ptr<LoopbackServer> server)
    : done_(std::move(done)),
      server_(std::move(server)),
      failed_(std::make_shared<std::atomic<bool>>(false)) {}

void SetupWizard::Start() {
  // Captures only shared state: the serving thread may outlive the wizard.
  server_->Start([done = done_, failed = failed_](const qm::Status& status) mutable {
    if (status.ok()) return;
    std::fprintf(stderr, "setup server: %s\n", status.error().c_str());
    *failed = true;
    done.Give();
  });
}

bool SetupWizard::failed() const { return *failed_; }

qm::Status runSetup() {
  auto wizard = SetupWizard::Listen(mgmtPort);
  if (!wizard.ok()) {
    std::fprintf(stderr, "setup server: %s\n", wizard.error().c_str());
    return qm::Err(wizard.error());
  }
  (*wizard)->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  openBrowser((*wizard)->url());
  (*wizard)->done().Wait();
  (*wizard)->Close();
  if ((*wizard)->failed()) return qm::Err("setup server stopped");
  return qm::Status::Ok();
}

}  // namespace tessivault
