#include "sidecar/tessivault-drive/fs/fuse_request_loop.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace tessivault {
namespace {

using Clock = std::chrono::steady_clock;

// The watchdog looks for a request that keeps the reading thread this often
// while requests come, and for the end of the session this often when none
// came for kQuietAfter.
constexpr auto kActiveTick = std::chrono::milliseconds(1);
constexpr auto kQuietTick = std::chrono::milliseconds(100);
constexpr auto kQuietAfter = std::chrono::milliseconds(100);

// One run of the loop. The calling thread is the watchdog: it hands the
// reading over when a request keeps its thread, notices the end of the
// session and joins the workers. Workers read a request, serve it, and read
// the next one unless another thread has taken over reading meanwhile.
//
// Lock: mu_ guards everything below it; it is never held while a request is
// read or served, and is the only lock here.
class RequestLoop {
 public:
  RequestLoop(struct fuse_session* se, qm::UniqueFd wake) : se_(se), wake_(std::move(wake)) {}

  int run();

 private:
  // The body of a worker; it starts as the reader.
  void work();
  // Waits for a request and reads it into `buf`: its size, 0 when the
  // session ended, or a negated error number (-EINTR and -EAGAIN: try again).
  int receive(struct fuse_buf* buf);
  // Starts a worker that takes over reading; false when none can be started.
  bool start_worker_locked();
  // Ends the loop (`res` < 0: with that error); called with mu_ held.
  void end_locked(int res);

  struct fuse_session* const se_;
  const qm::UniqueFd wake_;  // readable once the loop ends: wakes the reader

  std::mutex mu_;
  std::condition_variable idle_cv_;   // a waiting worker is made the reader, or the end
  std::condition_variable watch_cv_;  // a request after a quiet spell, a worker gone, or the end
  std::vector<std::thread> workers_;
  int alive_ = 0;                 // workers not yet finished
  int waiting_ = 0;               // workers waiting to be made the reader
  int promoted_ = 0;              // of those, the ones made the reader and not yet woken
  bool reading_ = false;          // some worker is (or has been made) the reader
  bool ending_ = false;
  int error_ = 0;
  Clock::time_point taken_at_;    // when the reader last took a request
  bool watch_resting_ = false;    // the watchdog waits kQuietTick
};

int RequestLoop::run() {
  std::unique_lock lock(mu_);
  taken_at_ = Clock::now();
  reading_ = true;
  if (!start_worker_locked()) return -EAGAIN;
  while (!(ending_ && alive_ == 0)) {
    const bool quiet = Clock::now() - taken_at_ > kQuietAfter;
    watch_resting_ = quiet && reading_;
    watch_cv_.wait_for(lock, watch_resting_ ? kQuietTick : kActiveTick);
    watch_resting_ = false;
    if (!ending_ && fuse_session_exited(se_)) end_locked(0);
    if (ending_) continue;
    // The request the last reader took keeps it: the next one goes to
    // another thread.
    if (!reading_ && Clock::now() - taken_at_ >= kHandOffAfter) {
      if (waiting_ > promoted_) {
        reading_ = true;
        ++promoted_;
        idle_cv_.notify_one();
      } else if (alive_ < kMaxThreads) {
        reading_ = true;
        if (!start_worker_locked()) reading_ = false;  // tried again at the next tick
      }
    }
  }
  std::vector<std::thread> workers = std::move(workers_);
  int error = error_;
  lock.unlock();
  for (auto& t : workers) t.join();
  return error;
}

bool RequestLoop::start_worker_locked() {
  try {
    workers_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    return false;
  }
  ++alive_;
  return true;
}

void RequestLoop::end_locked(int res) {
  if (res < 0 && error_ == 0) error_ = res;
  if (ending_) return;
  ending_ = true;
  fuse_session_exit(se_);
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  idle_cv_.notify_all();
  watch_cv_.notify_all();
}

int RequestLoop::receive(struct fuse_buf* buf) {
  // A request that is already waiting is taken at once; otherwise the
  // thread sleeps until one comes or the loop ends.
  int res = fuse_session_receive_buf(se_, buf);
  if (res != -EAGAIN) return res;
  struct pollfd fds[2] = {{fuse_session_fd(se_), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0) return -errno;
  if (fds[1].revents != 0) return 0;
  // An unmounted device polls as an error; its read then ends the session.
  return fuse_session_receive_buf(se_, buf);
}

void RequestLoop::work() {
  struct fuse_buf buf {};
  std::unique_lock lock(mu_);
  bool reader = true;  // whoever starts a worker makes it the reader
  while (!ending_) {
    if (!reader) {
      if (!reading_) {
        reading_ = true;  // nobody reads: this thread goes on, no one is woken
      } else {
        ++waiting_;
        idle_cv_.wait(lock, [&] { return ending_ || promoted_ > 0; });
        --waiting_;
        if (ending_) break;
        --promoted_;  // made the reader by the watchdog
      }
      reader = true;
    }
    lock.unlock();
    int res = receive(&buf);
    lock.lock();
    if (res == -EINTR || res == -EAGAIN) continue;
    if (res <= 0) {
      end_locked(res);
      break;
    }
    reader = false;
    reading_ = false;
    taken_at_ = Clock::now();
    if (watch_resting_) watch_cv_.notify_one();  // the first request after a quiet spell
    lock.unlock();
    fuse_session_process_buf(se_, &buf);
    lock.lock();
  }
  --alive_;
  watch_cv_.notify_all();
  lock.unlock();
  std::free(buf.mem);
}

}  // namespace

int run_request_loop(struct fuse_session* se) {
  // The device is read only after a poll says so, and never blocks: the
  // reader must also wake for the end of the loop.
  const int fd = fuse_session_fd(se);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -errno;
  qm::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) return -errno;
  RequestLoop loop(se, std::move(wake));
  return loop.run();
}

}  // namespace tessivault
