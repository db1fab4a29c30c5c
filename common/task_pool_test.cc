// The task pool: the bound (or none), every task run, the end of the pool.
#include "common/task_pool.h"

#include <gtest/gtest.h>

#include "common/testing/eventually.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {
namespace {

using testing::eventually;

// Tasks that stay running until open() is called, and count how many run at
// once at most.
class Gate {
 public:
  void pass() {
    int now = ++running_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
    --running_;
    ++done_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int running() const { return running_; }
  int most() const { return most_; }
  int done() const { return done_; }

 private:
  std::atomic<int> running_{0}, most_{0}, done_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens the gate when it goes, so that a failed assertion never leaves a pool
// waiting for its tasks at its end.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.open(); }
};

TEST(TaskPoolTest, NeverRunsMoreThanItsBoundAndRunsTheRestInTurn) {
  for (size_t bound : {1u, 3u, 8u}) {
    SCOPED_TRACE(bound);
    Gate gate;
    TaskPool pool(bound);
    OpenOnExit open_on_exit{gate};
    EXPECT_EQ(pool.max_threads(), bound);
    constexpr int kTasks = 20;
    for (int i = 0; i < kTasks; ++i) pool.post([&gate] { gate.pass(); });
    // The bound is reached, and the tasks behind it wait while it is.
    ASSERT_TRUE(eventually([&] { return gate.running() == static_cast<int>(bound); }));
    EXPECT_EQ(gate.done(), 0);
    gate.open();
    ASSERT_TRUE(eventually([&] { return gate.done() == kTasks; }));
    EXPECT_EQ(gate.most(), static_cast<int>(bound));
  }
}

TEST(TaskPoolTest, WithoutABoundEveryBlockedTaskRunsAtOnce) {
  Gate gate;
  TaskPool pool(TaskPool::kNoBound);
  OpenOnExit open_on_exit{gate};
  constexpr int kTasks = 150;
  for (int i = 0; i < kTasks; ++i) pool.post([&gate] { gate.pass(); });
  ASSERT_TRUE(eventually([&] { return gate.running() == kTasks; }));
  gate.open();
  ASSERT_TRUE(eventually([&] { return gate.done() == kTasks; }));
}

TEST(TaskPoolTest, EveryTaskPostedFromManyThreadsRunsOnce) {
  constexpr int kPosters = 8, kEach = 500;
  std::vector<std::atomic<int>> runs(kPosters * kEach);
  {
    TaskPool pool(4);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) pool.post([&runs, n = p * kEach + i] { ++runs[n]; });
      });
    }
    for (auto& t : posters) t.join();
  }  // the end of the pool runs what is still queued
  for (size_t n = 0; n < runs.size(); ++n) ASSERT_EQ(runs[n].load(), 1) << n;
}

TEST(TaskPoolTest, EndingThePoolFinishesQueuedTasksAndTheTasksTheyPost) {
  std::atomic<int> ran{0};
  Gate gate;
  {
    TaskPool pool(2);
    OpenOnExit open_on_exit{gate};  // declared after the pool: opens before it ends
    pool.post([&] { gate.pass(); });
    pool.post([&] { gate.pass(); });
    for (int i = 0; i < 10; ++i) {
      pool.post([&] {
        ++ran;
        pool.post([&] { ++ran; });  // posted while the pool is ending
      });
    }
    ASSERT_TRUE(eventually([&] { return gate.running() == 2; }));
    // The pool ends while both threads are busy and ten tasks wait.
  }
  EXPECT_EQ(gate.done(), 2);
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
}  // namespace qm
