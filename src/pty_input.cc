/*
 * Carries out PtyInput's ordered writes. write tries the terminal at once on the caller's thread;
 * when only part of the data is taken, it queues the rest and starts a drain thread. Later calls
 * queue behind busy_ until drain empties the queue and clears the flag. finish flushes after a
 * successful write and turns the outcome into the answer's null or error text.
 */
#include "src/pty_input.h"

#include <utility>

namespace qm {

CommandResult PtyInput::finish(PtyWriter& writer, const Status& written) {
  Status status = written.ok() ? writer.flush() : written;
  if (!status.ok()) return Err(status.error());
  return Json(nullptr);
}

void PtyInput::write(const AppHandle& app, std::string data, Answer answer) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (busy_) {
      pending_.push_back(Pending{std::move(data), 0, std::move(answer)});
      return;
    }
    busy_ = true;
  }
  // Nothing earlier is under way: this write goes first.
  auto reached = writer_.write_now(data);
  // Answered here when the write failed or took every byte, for example 10 bytes with 10 reached;
  // a partial write goes on below.
  if (!reached.ok() || *reached == data.size()) {
    const CommandResult result =
        finish(writer_, reached.ok() ? Status::Ok() : Status(Err(reached.error())));
    {
      std::lock_guard<std::mutex> lock(mu_);
      busy_ = false;
    }
    answer(result);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(Pending{std::move(data), *reached, std::move(answer)});
  }
  // The thread holds its own shared reference, so the input lives on after its session is removed
  // until every queued write is answered.
  Status started = app.spawn_thread([self = shared_from_this()] { self->drain(); });
  if (started.ok()) return;
  // No thread: the writes waiting (only those made since this one) fail.
  std::deque<Pending> failed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    failed.swap(pending_);
    busy_ = false;
  }
  for (Pending& p : failed) p.answer(Err(started.error()));
}

void PtyInput::drain() {
  for (;;) {
    Pending p;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (pending_.empty()) {
        busy_ = false;
        return;
      }
      p = std::move(pending_.front());
      pending_.pop_front();
    }
    // For the first queued write, p.done lets write_all resume where write_now stopped; writes
    // queued while busy start at 0.
    p.answer(finish(writer_, writer_.write_all(p.data, limit_, p.done)));
  }
}

}  // namespace qm
