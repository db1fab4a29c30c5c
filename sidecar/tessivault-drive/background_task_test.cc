#include "sidecar/tessivault-drive/background_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "common/testing/eventually.h"
#include "common/testing/thread_start_failure.h"

namespace tessivault {
namespace {

TEST(RunOnOwnThreadTest, RunsTheTaskBesideTheCaller) {
  std::atomic<bool> ran{false};
  run_on_own_thread("a test task", [&ran] { ran = true; });
  EXPECT_TRUE(qm::testing::eventually([&ran] { return ran.load(); }));
}

// A start that finds no thread ends the program with a message: the task
// never runs on the caller's thread in its place.
TEST(RunOnOwnThreadTest, AFailedStartEndsTheProgramWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        qm::testing::ThreadStartsFail no_threads;
        run_on_own_thread("the syncer", [] {
          std::fputs("ran on the caller\n", stderr);
          std::_Exit(0);
        });
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "^tessivault-drive: cannot start the syncer: .+\n$");
}

}  // namespace
}  // namespace tessivault
