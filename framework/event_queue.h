// Events on their way to the page. They wait in one queue, in the order they
// were emitted, and the main thread hands them to the page a bounded number
// at a time: while the page is busy, what comes next waits here rather than
// in the page's process, and consecutive texts of one flow merge into one
// event, so a busy page gets fewer, larger events.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/json.h"

namespace qm {

// A bound on the text of one emitter (a terminal session's output) that may
// wait in the queue. An emitter that reaches it waits until the page takes
// the text, so a program that prints faster than the page takes its text is
// slowed down instead of piling it up.
class EventFlow {
 public:
  // `limit`: bytes of this flow's texts that may be pending at once.
  explicit EventFlow(size_t limit) : limit_(limit) {}
  EventFlow(const EventFlow&) = delete;
  EventFlow& operator=(const EventFlow&) = delete;

  // Waits until `bytes` more fit under the limit (at once when nothing is
  // pending, so a text larger than the limit still goes), then counts them
  // as pending.
  void acquire(size_t bytes);
  // `bytes` are no longer pending: they went to the page.
  void release(size_t bytes);
  // Bytes pending now.
  size_t pending() const;

 private:
  mutable std::mutex mu_;  // guards pending_; never held together with EventQueue's lock
  std::condition_variable room_;
  size_t pending_ = 0;
  const size_t limit_;
};

// The queue and its delivery. Emitters push from any thread; everything else
// runs on the main thread. Owned by shared_ptr: delivery callbacks keep it.
class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  // Runs a function on the main thread, after those posted before it.
  using Post = std::function<void(std::function<void()>)>;
  // Hands one event to the page on the main thread; `done` must then be
  // called once on the main thread (possibly before deliver returns) when the
  // page has handled the event or it was dropped.
  using Deliver = std::function<void(const std::string& name, Json payload, std::function<void()> done)>;

  // At most `max_with_page` events are with the page at once.
  EventQueue(Post post, Deliver deliver, size_t max_with_page);

  // Queues an event. Safe from any thread.
  void push(std::string name, Json payload);

  // Queues a text event counted against `flow` (which the caller has
  // acquired `text.size()` bytes of); they are released when the text is
  // handed to the page. When the last queued event is a text of the same name
  // and flow, `text` is appended to it instead. Safe from any thread.
  void push_text(std::string name, std::string text, std::shared_ptr<EventFlow> flow);

 private:
  struct Entry {
    std::string name;
    Json payload;
    std::shared_ptr<EventFlow> flow;  // set for a text counted against a flow
    size_t bytes = 0;                 // bytes of `flow` it holds
  };
  void enqueue(Entry entry);
  void posted_pump();
  void pump();
  void finished();

  const Post post_;
  const Deliver deliver_;
  const size_t max_with_page_;

  std::mutex mu_;  // guards queue_ and pump_posted_
  std::deque<Entry> queue_;
  bool pump_posted_ = false;

  // Main thread only.
  size_t with_page_ = 0;
  bool pumping_ = false;
};

}  // namespace qm
