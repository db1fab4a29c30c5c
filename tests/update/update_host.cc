// Testing: the desktop program's application (test variant, no window) run
// as a child process, for the parts that end the process.
//
//   update_host loop
//     Runs update_check_loop. Its pause is the test's: each time the loop
//     pauses, "pause <milliseconds>" is written to standard output, and the
//     next attempt starts when the line "fire" arrives on standard input.
//     Exits 3 when standard input ends.
//
//   update_host restart <log> [args...]
//     Appends {"pid", "exe", "args"} as a JSON line to <log>. The first
//     instance then calls restart_app through the command surface; a reply
//     is appended as {"reply": ...} (exit 4). Later instances exit 0.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>

#include "common/json.h"
#include "src/testing/test_app.h"
#include "src/update.h"

namespace {

std::mutex g_mu;
std::function<void()> g_next;  // guarded by g_mu

void append_line(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

int run_loop() {
  qm::TestApp test_app;
  const qm::AppHandle app = test_app.app();
  app.spawn([app] {
    qm::update_check_loop(app, [](std::chrono::milliseconds delay, std::function<void()> next) {
      std::lock_guard<std::mutex> lock(g_mu);
      g_next = std::move(next);
      std::printf("pause %lld\n", static_cast<long long>(delay.count()));
      std::fflush(stdout);
    });
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "fire") continue;
    std::function<void()> next;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      next = std::move(g_next);
      g_next = nullptr;
    }
    if (next) app.spawn(std::move(next));
  }
  std::fflush(stdout);
  ::_exit(3);
}

int run_restart(int argc, char** argv) {
  const std::string log = argv[2];
  const bool first = !std::filesystem::exists(log);
  qm::Json args = qm::Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  append_line(log, qm::Json{{"pid", ::getpid()}, {"exe", exe.string()}, {"args", args}}.dump());
  if (!first) return 0;
  qm::TestApp app;
  auto reply = app.call("restart_app", qm::Json::object(), std::chrono::seconds(10));
  append_line(log, qm::Json{{"reply", reply ? reply->value : qm::Json("none")}}.dump());
  return 4;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "loop") return run_loop();
  if (mode == "restart" && argc > 2) return run_restart(argc, argv);
  std::fprintf(stderr, "usage: update_host loop | restart <log> [args...]\n");
  return 2;
}
