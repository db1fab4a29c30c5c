// The input of one terminal session: the page's writes reach its program in
// the order the page made them. A write the terminal takes at once is
// answered at once; the rest of a longer one is written from a thread of its
// own, so the thread that delivers page calls, and with it the session's
// output, never waits on the program: a program that echoes a long paste
// waits for its echo to reach the page before it reads on.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "framework/app.h"
#include "framework/pty/posix_pty.h"
#include "src/command_result.h"

namespace qm {

class PtyInput : public std::enable_shared_from_this<PtyInput> {
 public:
  // Takes a write's result: null, or the failure's display text.
  using Answer = std::function<void(const CommandResult&)>;

  // `limit`: how long a write waits for a program that takes no byte at all
  // before it fails (PtyWriter::write_all).
  PtyInput(PtyWriter writer, std::chrono::milliseconds limit) : limit_(limit), writer_(std::move(writer)) {}

  // Writes all of `data` after every earlier write of this input, then
  // flushes, and calls `answer` once: on this thread when the terminal takes
  // it all at once (or the write fails at once), else on the writing thread.
  // A thread that cannot be started fails the write with its text. Call from
  // one thread only (the one that delivers page calls), so that calls keep
  // their order.
  void write(const AppHandle& app, std::string data, Answer answer);

 private:
  struct Pending {
    std::string data;
    size_t done = 0;  // bytes of `data` already written
    Answer answer;
  };
  // The writing thread: pending writes in order until none is left.
  void drain();
  static CommandResult finish(PtyWriter& writer, const Status& written);

  const std::chrono::milliseconds limit_;
  // Used by the caller of write while no thread writes, else by that thread
  // alone (busy_ hands it over).
  PtyWriter writer_;
  std::mutex mu_;  // guards pending_ and busy_; never held while writing, nor with any other lock
  std::deque<Pending> pending_;
  bool busy_ = false;  // a write is under way: later writes wait in pending_
};

}  // namespace qm
