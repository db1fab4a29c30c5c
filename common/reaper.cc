#include "common/reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace qm {
namespace {

// How often children without a pidfd (pidfd_open failed) are looked at.
constexpr int kSweepMs = 500;

// Collects `pid` when it has ended; true when it is gone (also when it was
// not ours to wait for).
bool collect(pid_t pid) {
  int st;
  pid_t r;
  do {
    r = ::waitpid(pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

class Reaper {
 public:
  void add(pid_t pid) {
    std::lock_guard<std::mutex> lock(mu_);
    handed_.push_back(pid);
    if (!started_) {
      // Without the thread, whatever has ended by now is collected here.
      std::erase_if(handed_, collect);
      try {
        std::thread([this] { loop(); }).detach();
        started_ = true;
      } catch (...) {
        return;
      }
    }
    if (wake_.valid()) {
      const uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
    }
  }

 private:
  struct Watched {
    pid_t pid;
    UniqueFd pidfd;  // invalid when none could be opened: swept instead
  };

  void loop() {
    std::vector<Watched> watched;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (pid_t pid : handed_) {
          watched.push_back({pid, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))});
        }
        handed_.clear();
      }
      std::erase_if(watched, [](const Watched& w) { return collect(w.pid); });
      std::vector<pollfd> fds;
      bool sweep = !wake_.valid();
      if (wake_.valid()) fds.push_back({wake_.get(), POLLIN, 0});
      for (const Watched& w : watched) {
        if (w.pidfd.valid()) fds.push_back({w.pidfd.get(), POLLIN, 0});
        else sweep = true;
      }
      if (::poll(fds.data(), fds.size(), sweep ? kSweepMs : -1) > 0 && wake_.valid() && fds[0].revents) {
        uint64_t count;
        (void)!::read(wake_.get(), &count, sizeof count);
      }
    }
  }

  std::mutex mu_;  // guards handed_ and started_
  std::vector<pid_t> handed_;  // children not yet taken over by the thread
  bool started_ = false;
  const UniqueFd wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // tells the thread of new children
};

}  // namespace

void reap_in_background(pid_t pid) noexcept {
  // Lives as long as the process: its thread never ends.
  static Reaper* const reaper = new Reaper;
  reaper->add(pid);
}

}  // namespace qm
