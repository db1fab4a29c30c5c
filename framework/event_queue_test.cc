#include "framework/event_queue.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace qm {
namespace {

// A main thread run by hand, and a page that holds each event until told.
struct Harness {
  std::vector<std::function<void()>> posted;
  std::vector<std::pair<std::string, Json>> delivered;
  std::vector<std::function<void()>> with_page;
  std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>(
      [this](std::function<void()> fn) { posted.push_back(std::move(fn)); },
      [this](const std::string& name, Json payload, std::function<void()> done) {
        delivered.emplace_back(name, std::move(payload));
        with_page.push_back(std::move(done));
      },
      1);

  void run_posted() {
    auto fns = std::move(posted);
    posted.clear();
    for (auto& fn : fns) fn();
  }
  // The page finishes the oldest event it holds.
  void page_done() {
    auto done = std::move(with_page.front());
    with_page.erase(with_page.begin());
    done();
  }
};

void push_text(Harness& h, const std::string& name, const std::string& text, const std::shared_ptr<EventFlow>& flow) {
  flow->acquire(text.size());
  h.queue->push_text(name, text, flow);
}

TEST(EventQueue, TextsWaitingTogetherMergeAndEveryEventKeepsItsPlace) {
  Harness h;
  auto a = std::make_shared<EventFlow>(1 << 20);
  auto b = std::make_shared<EventFlow>(1 << 20);
  push_text(h, "out_a", "1", a);
  h.run_posted();  // "1" goes to the page at once; the rest waits behind it
  push_text(h, "out_a", "2", a);
  push_text(h, "out_a", "3", a);
  h.queue->push("other", Json{{"k", 1}});
  push_text(h, "out_a", "4", a);
  push_text(h, "out_b", "x", b);
  push_text(h, "out_a", "5", a);
  push_text(h, "out_a", "6", a);
  h.queue->push("out_a", Json("not counted"));
  push_text(h, "out_a", "7", a);
  while (!h.with_page.empty()) h.page_done();

  const std::vector<std::pair<std::string, Json>> want = {
      {"out_a", "1"}, {"out_a", "23"}, {"other", Json{{"k", 1}}}, {"out_a", "4"}, {"out_b", "x"},
      {"out_a", "56"}, {"out_a", "not counted"}, {"out_a", "7"},
  };
  EXPECT_EQ(h.delivered, want);
  EXPECT_EQ(a->pending(), 0u);
  EXPECT_EQ(b->pending(), 0u);
}

TEST(EventQueue, OneEventWithThePageAtATime) {
  Harness h;
  h.queue->push("e", 1);
  h.queue->push("e", 2);
  h.run_posted();
  ASSERT_EQ(h.delivered.size(), 1u);
  h.page_done();
  ASSERT_EQ(h.delivered.size(), 2u);
  h.page_done();
  EXPECT_TRUE(h.posted.empty());
  // An empty queue starts again with the next event.
  h.queue->push("e", 3);
  h.run_posted();
  EXPECT_EQ(h.delivered.size(), 3u);
}

TEST(EventQueue, AFlowCountsWhatWaitsUntilItGoesToThePage) {
  Harness h;
  auto flow = std::make_shared<EventFlow>(10);
  h.queue->push("hold", nullptr);
  h.run_posted();  // the page holds "hold"
  push_text(h, "t", "12345678", flow);
  EXPECT_EQ(flow->pending(), 8u);

  // Four more bytes do not fit: the emitter waits until the text goes on.
  std::atomic<bool> emitted{false};
  std::thread emitter([&] {
    push_text(h, "t", "9abc", flow);
    emitted = true;
  });
  h.page_done();  // "12345678" goes to the page and leaves the count
  emitter.join();
  EXPECT_TRUE(emitted);
  EXPECT_EQ(flow->pending(), 4u);
  h.page_done();
  EXPECT_EQ(flow->pending(), 0u);
  ASSERT_EQ(h.delivered.size(), 3u);
  EXPECT_EQ(h.delivered[1].second, "12345678");
  EXPECT_EQ(h.delivered[2].second, "9abc");
}

TEST(EventQueue, ATextLargerThanTheLimitGoesWhenNothingElseWaits) {
  auto flow = std::make_shared<EventFlow>(4);
  flow->acquire(100);
  EXPECT_EQ(flow->pending(), 100u);
  flow->release(100);
  EXPECT_EQ(flow->pending(), 0u);
}

}  // namespace
}  // namespace qm
