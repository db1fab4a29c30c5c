// Runs one loopback server of the drive program on its management port (the
// test variant's, see tessivault_mgmt_port_test) the way the
// program's modes do, for tests that need a process to end:
//   drive_setup_runner setup LOG   run_setup; exit 0 when it returns, 1 on
//                                  failure
//   drive_setup_runner mgmt LOG    run_management_api beside a main flow that
//                                  blocks (as the mount does) until killed
// The error output goes to the file LOG (so no pipe can fill up).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "sidecar/tessivault-drive/web/mgmt_api.h"
#include "sidecar/tessivault-drive/web/setup_server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: drive_setup_runner setup|mgmt LOG\n");
    return 2;
  }
  int log = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0 || ::dup2(log, 2) < 0) return 2;
  if (std::strcmp(argv[1], "setup") == 0) {
    return tessivault::run_setup().ok() ? 0 : 1;
  }
  if (std::strcmp(argv[1], "mgmt") == 0) {
    std::thread(tessivault::run_management_api).detach();
    for (;;) ::pause();
  }
  return 2;
}
