#include "framework/event_queue.h"

#include <utility>

namespace qm {

void EventFlow::acquire(size_t bytes) {
  std::unique_lock<std::mutex> lock(mu_);
  room_.wait(lock, [&] { return pending_ == 0 || pending_ + bytes <= limit_; });
  pending_ += bytes;
}

void EventFlow::release(size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ -= bytes;
  }
  room_.notify_all();
}

size_t EventFlow::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_;
}

EventQueue::EventQueue(Post post, Deliver deliver, size_t max_with_page)
    : post_(std::move(post)), deliver_(std::move(deliver)), max_with_page_(max_with_page) {}

void EventQueue::push(std::string name, Json payload) {
  enqueue(Entry{std::move(name), std::move(payload), nullptr, 0});
}

void EventQueue::push_text(std::string name, std::string text, std::shared_ptr<EventFlow> flow) {
  const size_t bytes = text.size();
  enqueue(Entry{std::move(name), Json(std::move(text)), std::move(flow), bytes});
}

void EventQueue::enqueue(Entry entry) {
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the last queued event takes more text, so every other event keeps
    // its place relative to the text before and after it.
    if (entry.flow && !queue_.empty()) {
      Entry& last = queue_.back();
      if (last.flow == entry.flow && last.name == entry.name) {
        last.payload.get_ref<std::string&>() += entry.payload.get_ref<const std::string&>();
        last.bytes += entry.bytes;
        return;
      }
    }
    // A queue that already holds events is drained by a pump already posted
    // or by the delivery that finishes next.
    post = queue_.empty() && !pump_posted_;
    if (post) pump_posted_ = true;
    queue_.push_back(std::move(entry));
  }
  if (post) post_([self = shared_from_this()] { self->posted_pump(); });
}

void EventQueue::posted_pump() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pump_posted_ = false;
  }
  pump();
}

void EventQueue::pump() {
  // A delivery that finishes at once calls back into pump; the loop below
  // goes on instead.
  if (pumping_) return;
  pumping_ = true;
  while (with_page_ < max_with_page_) {
    Entry entry;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.empty()) break;
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    // The text leaves the flow's count as it goes to the page: the emitter
    // refills the queue while the page handles it, and the page holds at
    // most max_with_page events besides.
    if (entry.flow) entry.flow->release(entry.bytes);
    ++with_page_;
    deliver_(entry.name, std::move(entry.payload), [self = shared_from_this()] { self->finished(); });
  }
  pumping_ = false;
}

void EventQueue::finished() {
  --with_page_;
  pump();
}

}  // namespace qm
