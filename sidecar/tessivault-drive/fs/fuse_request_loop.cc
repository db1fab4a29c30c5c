#include "sidecar/tessivault-drive/fs/fuse_request_loop.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/unique_fd.h"

namespace tessivault {
namespace {

using Clock = std::chrono::steady_clock;

// A poll that returns sooner than this found a request already there.
constexpr std::chrono::microseconds kNoWait{5};

// The start of every request from the kernel, and the argument of its
// interrupt (the kernel's stable wire format).
struct InHeader {
  uint32_t len;
  uint32_t opcode;
  uint64_t unique;
  uint64_t nodeid;
  uint32_t uid, gid, pid, padding;
};
struct InterruptIn {
  uint64_t unique;
};
constexpr uint32_t kOpInterrupt = 36;

// One thread serving requests. Its fields are guarded by RequestLoop::mu_.
struct Worker {
  qm::CancelSource cancel;  // the request it serves
  bool serving = false;
  uint64_t unique = 0;      // the kernel's id of that request
};

// A request read while every serving thread was busy.
struct Waiting {
  struct fuse_buf buf;
  uint64_t unique;
};

// One run of the loop. The calling thread watches: it takes the signals,
// hands the reading over when a request keeps its thread, and waits for the
// workers at the end. Workers read a request, serve it, and read the next
// one unless another thread has taken over reading meanwhile.
//
// Lock: mu_ guards everything below it; it is never held while a request is
// read or served. Held while a request's CancelSource is cancelled, so a
// cancel wake may take any lock but mu_.
class RequestLoop : public std::enable_shared_from_this<RequestLoop> {
 public:
  RequestLoop(struct fuse_session* se, qm::UniqueFd stop, qm::UniqueFd kick, qm::UniqueFd signals)
      : se_(se), stop_(std::move(stop)), kick_(std::move(kick)), signals_(std::move(signals)) {}

  RequestLoopEnd run();

 private:
  // The body of a worker; it starts as the reader.
  void work(Worker* me);
  // Waits for a request and reads it into `buf`: its size, 0 when the loop
  // ended, or a negated error number (-EINTR and -EAGAIN: try again).
  // `read_first`: try a read before waiting; updated for the next call.
  int receive(struct fuse_buf* buf, bool* read_first);
  // Serves `buf` on the calling worker; takes and gives back mu_.
  void serve(Worker* me, struct fuse_buf* buf, uint64_t unique, bool interrupted, std::unique_lock<std::mutex>& lock);
  // Starts a worker that takes over reading; false when none can be started.
  bool start_worker_locked();
  // Gives up the request `unique` when it is served; when it waits for a
  // thread, takes it out and answers true: the caller serves it given up.
  bool interrupt_locked(uint64_t unique, Waiting* taken);
  // Ends the loop (`res` < 0: with that error) and gives up every request.
  void end_locked(int res);
  // Wakes the watching thread.
  void kick_locked();
  // The watching thread's wait: until a signal, a kick or the end, or until
  // `deadline` when given.
  void watch_wait(std::unique_lock<std::mutex>& lock, const Clock::time_point* deadline);

  struct fuse_session* const se_;
  const qm::UniqueFd stop_;     // readable once the loop ends: wakes the reader and the watcher
  const qm::UniqueFd kick_;     // a request to time, or a worker gone at the end
  const qm::UniqueFd signals_;  // SIGINT, SIGTERM, SIGHUP

  std::mutex mu_;
  std::condition_variable idle_cv_;  // made the reader, a request waits, room to read, or the end
  std::condition_variable gone_cv_;  // a worker ended
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::deque<Waiting> waiting_;  // read while kMaxFuseRequestThreads were served, oldest first
  int alive_ = 0;                // workers not yet finished
  int serving_ = 0;              // workers serving a request
  int idle_ = 0;                 // workers waiting to be made the reader
  int promoted_ = 0;             // of those, the ones made the reader and not yet woken
  bool reading_ = false;         // some worker is (or has been made) the reader
  bool watching_ = false;        // the watcher times the requests the reader takes
  bool ending_ = false;
  int error_ = 0;
  Clock::time_point taken_at_;   // when the reader last took a request
};

RequestLoopEnd RequestLoop::run() {
  std::unique_lock lock(mu_);
  reading_ = true;
  if (!start_worker_locked()) return {-EAGAIN, false};
  while (!ending_) {
    // A request the reader took keeps it: past kHandOffAfter, the next one
    // goes to another thread.
    if (!reading_ && watching_) {
      const Clock::time_point deadline = taken_at_ + kHandOffAfter;
      if (Clock::now() < deadline) {
        watch_wait(lock, &deadline);
        continue;
      }
      watching_ = false;
      if (idle_ > promoted_) {
        reading_ = true;
        ++promoted_;
        idle_cv_.notify_all();
      } else if (alive_ < kMaxFuseRequestThreads + 1) {
        // When none can start, the next worker done with its request reads.
        reading_ = start_worker_locked();
      }
      continue;
    }
    // The reader reads again. While requests keep coming, the watcher stays
    // on their heels (it wakes once per kHandOffAfter at most) rather than
    // being kicked for each: a kick costs the reader a write and a wake on
    // another CPU in the middle of a request. A kHandOffAfter without one
    // ends the watch.
    if (reading_ && watching_) {
      const Clock::time_point deadline = taken_at_ + kHandOffAfter;
      if (Clock::now() < deadline) {
        watch_wait(lock, &deadline);
        continue;
      }
    }
    watching_ = false;
    watch_wait(lock, nullptr);
  }
  // Every request still served was given up: wait a little for their
  // threads, never for the network.
  gone_cv_.wait_until(lock, Clock::now() + kEndGrace, [&] { return alive_ == 0; });
  std::vector<std::thread> threads = std::move(threads_);
  RequestLoopEnd end{error_, alive_ > 0};
  lock.unlock();
  for (auto& t : threads) {
    if (end.threads_left) {
      t.detach();  // each holds the loop alive
    } else {
      t.join();
    }
  }
  return end;
}

void RequestLoop::watch_wait(std::unique_lock<std::mutex>& lock, const Clock::time_point* deadline) {
  struct timespec ts {};
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now()).count();
    if (left < 0) left = 0;
    ts.tv_sec = static_cast<time_t>(left / 1000000000);
    ts.tv_nsec = static_cast<long>(left % 1000000000);
  }
  struct pollfd fds[3] = {{signals_.get(), POLLIN, 0}, {kick_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
  lock.unlock();
  int n = ::ppoll(fds, 3, deadline ? &ts : nullptr, nullptr);
  bool signal = false;
  if (n > 0 && fds[0].revents != 0) {
    struct signalfd_siginfo info {};
    signal = ::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info);
  }
  if (n > 0 && fds[1].revents != 0) {
    uint64_t count = 0;
    (void)!::read(kick_.get(), &count, sizeof count);
  }
  lock.lock();
  if (signal) end_locked(0);
}

bool RequestLoop::start_worker_locked() {
  // Allocation and thread start may both fail; neither leaves a trace.
  try {
    workers_.reserve(workers_.size() + 1);
    threads_.reserve(threads_.size() + 1);
    auto worker = std::make_unique<Worker>();
    Worker* me = worker.get();
    threads_.emplace_back([self = shared_from_this(), me] { self->work(me); });
    workers_.push_back(std::move(worker));
  } catch (...) {
    return false;
  }
  ++alive_;
  return true;
}

void RequestLoop::kick_locked() {
  uint64_t one = 1;
  (void)!::write(kick_.get(), &one, sizeof one);
}

bool RequestLoop::interrupt_locked(uint64_t unique, Waiting* taken) {
  for (auto& w : workers_) {
    if (w->serving && w->unique == unique) w->cancel.cancel();
  }
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->unique == unique) {
      *taken = *it;
      waiting_.erase(it);
      return true;
    }
  }
  return false;
}

void RequestLoop::end_locked(int res) {
  if (res < 0 && error_ == 0) error_ = res;
  if (ending_) return;
  ending_ = true;
  fuse_session_exit(se_);
  uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  for (auto& w : workers_) {
    if (w->serving) w->cancel.cancel();
  }
  // Requests not yet taken are answered by the kernel as the mount goes.
  for (auto& r : waiting_) std::free(r.buf.mem);
  waiting_.clear();
  idle_cv_.notify_all();
}

int RequestLoop::receive(struct fuse_buf* buf, bool* read_first) {
  // The thread sleeps until a request comes or the loop ends. Whether the
  // next request is already there when the thread comes back depends on
  // where the caller runs: on this CPU it usually is (a read takes it at
  // once), on another it seldom is (a read would find nothing: a system call
  // lost on every request, so the thread waits first). The last wait tells.
  if (*read_first) {
    int res = fuse_session_receive_buf(se_, buf);
    if (res != -EAGAIN) return res;
    *read_first = false;
  }
  struct pollfd fds[2] = {{fuse_session_fd(se_), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
  const Clock::time_point start = Clock::now();
  if (::poll(fds, 2, -1) < 0) return -errno;
  if (fds[1].revents != 0) return 0;
  *read_first = Clock::now() - start < kNoWait;
  // An unmounted device polls as an error; its read then ends the session.
  return fuse_session_receive_buf(se_, buf);
}

void RequestLoop::serve(Worker* me, struct fuse_buf* buf, uint64_t unique, bool interrupted,
                        std::unique_lock<std::mutex>& lock) {
  ++serving_;
  me->serving = true;
  me->unique = unique;
  me->cancel.reset();
  if (interrupted) me->cancel.cancel();
  lock.unlock();
  {
    qm::CancelScope scope(&me->cancel);
    fuse_session_process_buf(se_, buf);
  }
  lock.lock();
  me->serving = false;
  --serving_;
  if (!waiting_.empty()) idle_cv_.notify_all();
}

void RequestLoop::work(Worker* me) {
  struct fuse_buf buf {};
  std::unique_lock lock(mu_);
  bool reader = true;  // whoever starts a worker makes it the reader
  bool read_first = false;
  while (!ending_) {
    if (!reader) {
      // Requests read while every thread served come first.
      if (!waiting_.empty() && serving_ < kMaxFuseRequestThreads) {
        Waiting r = waiting_.front();
        waiting_.pop_front();
        idle_cv_.notify_all();  // room to read again
        serve(me, &r.buf, r.unique, false, lock);
        std::free(r.buf.mem);
        continue;
      }
      if (!reading_) {
        reading_ = true;  // nobody reads: this thread goes on, no one is woken
      } else {
        ++idle_;
        idle_cv_.wait(lock, [&] {
          return ending_ || promoted_ > 0 || (!waiting_.empty() && serving_ < kMaxFuseRequestThreads);
        });
        --idle_;
        if (ending_) break;
        if (promoted_ == 0) continue;  // a waiting request to serve
        --promoted_;  // made the reader by the watcher
      }
      reader = true;
    }
    if (static_cast<int>(waiting_.size()) >= kMaxWaiting) {
      // No room for another request: read on once one is taken.
      idle_cv_.wait(lock, [&] { return ending_ || static_cast<int>(waiting_.size()) < kMaxWaiting; });
      continue;
    }
    lock.unlock();
    int res = receive(&buf, &read_first);
    lock.lock();
    if (res == -EINTR || res == -EAGAIN) continue;
    // The kernel answers ECONNABORTED, not ENODEV, when the unmount comes
    // while a request is being taken: the same end of the mount.
    if (res == -ECONNABORTED) res = 0;
    if (res <= 0) {
      end_locked(res);
      break;
    }
    const bool in_memory = (buf.flags & FUSE_BUF_IS_FD) == 0 && buf.size >= sizeof(InHeader);
    InHeader in {};
    if (in_memory) std::memcpy(&in, buf.mem, sizeof in);
    if (in_memory && in.opcode == kOpInterrupt) {
      // Acted on here, with no thread of its own; the reader reads on. The
      // interrupted request answers once given up; the interrupt needs none.
      // One still waiting for a thread is answered here and now: given up,
      // it ends at once.
      InterruptIn arg {};
      Waiting r {};
      if (buf.size >= sizeof in + sizeof arg) {
        std::memcpy(&arg, static_cast<const char*>(buf.mem) + sizeof in, sizeof arg);
        if (interrupt_locked(arg.unique, &r)) {
          serve(me, &r.buf, r.unique, true, lock);
          std::free(r.buf.mem);
        }
      }
      continue;
    }
    if (serving_ >= kMaxFuseRequestThreads && in_memory) {
      try {
        waiting_.push_back({buf, in.unique});
        buf = fuse_buf{};  // the next read gets a buffer of its own
        continue;
      } catch (...) {
        // No memory to keep it: served here, past the bound.
      }
    }
    reader = false;
    reading_ = false;
    taken_at_ = Clock::now();
    if (!watching_) {
      watching_ = true;
      kick_locked();
    }
    serve(me, &buf, in.unique, false, lock);
  }
  --alive_;
  gone_cv_.notify_all();
  lock.unlock();
  std::free(buf.mem);
}

}  // namespace

sigset_t ending_signals() {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGHUP);
  return ending;
}

RequestLoopEnd run_request_loop(struct fuse_session* se) {
  // The device is read only after a poll says so, and never blocks: the
  // reader must also wake for the end of the loop.
  const int fd = fuse_session_fd(se);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return {-errno, false};
  sigset_t ending = ending_signals(), previous;
  ::pthread_sigmask(SIG_BLOCK, &ending, &previous);
  qm::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  qm::UniqueFd kick(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  qm::UniqueFd signals(::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK));
  RequestLoopEnd end{-EAGAIN, false};
  if (!stop.valid() || !kick.valid() || !signals.valid()) {
    end.error = -errno;
  } else {
    try {
      auto loop = std::make_shared<RequestLoop>(se, std::move(stop), std::move(kick), std::move(signals));
      end = loop->run();
    } catch (...) {
      end.error = -ENOMEM;
    }
  }
  // The caller's own mask again (the drive program holds these signals for
  // good: one that arrives from here on stays pending while it ends).
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return end;
}

}  // namespace tessivault
