#include "common/cancel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qm {
namespace {

TEST(CancelTest, OnlyTheScopesWorkIsCancelled) {
  EXPECT_FALSE(cancelled());  // no scope: never
  CancelSource outer, inner;
  CancelScope a(&outer);
  EXPECT_FALSE(cancelled());
  {
    CancelScope b(&inner);
    inner.cancel();
    EXPECT_TRUE(cancelled());
  }
  EXPECT_FALSE(cancelled());  // the outer work again
  std::thread([] { EXPECT_FALSE(cancelled()); }).join();  // another thread runs no scope
  inner.reset();
  CancelScope c(&inner);
  EXPECT_FALSE(cancelled());
}

// A wait on a condition of its own ends as soon as its work is given up,
// however long its own limit.
TEST(CancelTest, AWaitEndsAtOnceWhenItsWorkIsCancelled) {
  CancelSource source;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::thread waiter([&] {
    CancelScope scope(&source);
    CancelWake wake([&] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    ended = cv.wait_for(lock, std::chrono::hours(1), [] { return cancelled(); });
  });
  source.cancel();
  waiter.join();
  EXPECT_TRUE(ended);
  // A wait that starts after the cancel does not wait at all.
  std::thread late([&] {
    CancelScope scope(&source);
    CancelWake wake([] {});
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::hours(1), [] { return cancelled(); }));
  });
  late.join();
}

}  // namespace
}  // namespace qm
