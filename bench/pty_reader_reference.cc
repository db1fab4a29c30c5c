// The reference reader of the desktop benchmark: runs a program on a fresh
// pseudo terminal and reads its output in 4 KiB reads until the end, doing
// nothing with it. Prints {"bytes": n, "seconds": s}, timed from the start
// of the program to the end of its output.
//
//   qm-bench-pty-reader <program> [args...]
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <program> [args...]\n", argv[0]);
    return 2;
  }
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 120;
  const auto start = std::chrono::steady_clock::now();
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    std::perror("forkpty");
    return 1;
  }
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  char buf[4096];
  unsigned long long total = 0;
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      total += static_cast<unsigned long long>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the program side is closed
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(master);
  waitpid(pid, nullptr, 0);
  std::printf("{\"bytes\": %llu, \"seconds\": %.6f}\n", total, seconds);
  return 0;
}
