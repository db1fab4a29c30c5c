// The setup wizard: a one-page form on 127.0.0.1:37891 that writes
// "config.json" and ends after the first successful save.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/result.h"
#include "sidecar/tessivault-drive/web/done_signal.h"
#include "sidecar/tessivault-drive/web/loopback_server.h"

namespace httplib {
class Server;
}

namespace tessivault {

// Adds the wizard's routes: "/save" (handle_save bound to `done`), "/status",
// "/quit", "/pin", and the setup page for every other path.
void add_setup_routes(httplib::Server& server, DoneSignal done);

// The wizard's server.
class SetupWizard {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port); fails with the listen
  // error's text.
  static qm::Result<std::unique_ptr<SetupWizard>> listen(int port);

  // Serves in the background. When serving fails, writes
  // "setup server: <error>" to standard error and gives the done signal, so
  // that nothing waits for a save that cannot come.
  void start();

  // Given 500 ms after the first successful save, or when serving failed.
  DoneSignal done() const { return done_; }
  // True when serving failed.
  bool failed() const;

  // "http://127.0.0.1:<port>".
  std::string url() const { return server_->url(); }
  int port() const { return server_->port(); }

  // Closes the server at once (see LoopbackServer::close).
  void close() { server_->close(); }

 private:
  SetupWizard(DoneSignal done, std::unique_ptr<LoopbackServer> server);
  DoneSignal done_;
  std::unique_ptr<LoopbackServer> server_;
  std::shared_ptr<std::atomic<bool>> failed_;
};

// Runs the wizard on kMgmtPort: listen, serve in the background, after
// 200 ms open "http://127.0.0.1:37891" in the browser, wait for the done
// signal, close the server at once and return. When the server cannot
// listen or stops serving, the "setup server: <error>" line has been written
// and the error is returned (the program then exits 1); the browser is not
// opened on a port that another program holds.
qm::Status run_setup();

}  // namespace tessivault
