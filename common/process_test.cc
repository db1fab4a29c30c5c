/*
 * Runs real programs (sh, printf, cat, sleep, pwd) to check run_process and Child: output capture,
 * argument passing, environment overrides, start errors, descriptor closing, waiting and killing,
 * and background reaping after release. Zombie and exit checks read /proc and poll with
 * eventually, because reaping happens asynchronously.
 */
#include "common/process.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/eventually.h"
#include "common/testing/thread_start_failure.h"

namespace qm {
namespace {

TEST(RunProcess, CapturesBothOutputsAndStatus) {
  // The two printf calls write to different streams, and the exit code 3 must come back through
  // ExitStatus.
  auto r = run_process("sh", {"-c", "printf 'out'; printf 'err' >&2; exit 3"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->status.code(), 3);
  EXPECT_FALSE(r->status.success());
}

TEST(RunProcess, ArgumentsAreSeparateItemsNeverShellText) {
  // Each argument reaches printf unchanged, with no shell expansion, splitting or quote handling.
  auto r = run_process("printf", {"%s|", "a b", "$(echo no)", "-x", "'\""});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "a b|$(echo no)|-x|'\"|");
}

TEST(RunProcess, StdinIsEmpty) {
  // Standard input is /dev/null, so cat sees end of file at once instead of waiting.
  auto r = run_process("cat", {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "");
  EXPECT_TRUE(r->status.success());
}

TEST(RunProcess, LargeOutputsOnBothStreamsDoNotDeadlock) {
  // A million bytes on each stream is far more than a pipe buffer holds, so reading one stream to
  // its end before the other would stall the child.
  auto r = run_process("sh", {"-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 1000000u);
  EXPECT_EQ(r->err.size(), 1000000u);
}

TEST(RunProcess, EnvironmentOverrides) {
  setenv("QM_KEEP", "kept", 1);
  // An override with an empty value still defines the variable, and QM_KEEP shows that inherited
  // variables pass through.
  auto r = run_process("sh", {"-c", "printf '%s,%s' \"$QM_KEEP\" \"$QM_SET\""}, {{"QM_SET", ""}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "kept,");
  // Without the override QM_SET is unset, because only the child's environment was changed.
  auto r2 = run_process("sh", {"-c", "printf '%s' \"${QM_SET-unset}\""});
  EXPECT_EQ(r2->out, "unset");
}

TEST(RunProcess, MissingProgramIsAnOsError) {
  auto r = run_process("qm-no-such-program", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(RunProcess, NonExecutableIsAnOsError) {
  char path[] = "/tmp/qm-not-executable-XXXXXX";
  const int fd = mkstemp(path);  // mode 0600: no execute bit
  ASSERT_GE(fd, 0);
  close(fd);
  // Running the file fails in posix_spawn, which reports EACCES.
  auto r = run_process(path, {});
  unlink(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
}

TEST(RunProcess, ChildInheritsNoDescriptorsOfOurs) {
  int fds[2];
  // The closefrom file action must still close this pipe in the child.
  ASSERT_EQ(pipe(fds), 0);  // deliberately without close-on-exec
  auto r = run_process("sh", {"-c", "ls /proc/self/fd | wc -l"});
  ASSERT_TRUE(r.ok());
  // 0, 1, 2 and the descriptor ls opens for the listing.
  EXPECT_EQ(std::stoi(r->out), 4);
  close(fds[0]);
  close(fds[1]);
}

TEST(Child, TryWaitKillAndStatus) {
  // `sleep 30` is still running when try_wait is called, so try_wait returns an empty optional.
  auto c = spawn_process("sleep", {"30"});
  ASSERT_TRUE(c.ok());
  auto st = c->try_wait();
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->has_value());
  ASSERT_TRUE(c->kill().ok());
  auto w = c->wait();
  ASSERT_TRUE(w.ok());
  // SIGKILL ends the child by a signal, so it has no exit code.
  EXPECT_FALSE(w->code().has_value());
  // Collected: try_wait repeats the status, kill fails.
  auto again = c->try_wait();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->has_value());
  EXPECT_FALSE(c->kill().ok());
}

TEST(Child, ReleaseNeitherStopsNorLeavesAZombie) {
  auto c = spawn_process("sleep", {"0.3"});
  ASSERT_TRUE(c.ok());
  const pid_t pid = c->pid();
  c->release();
  // A signal of 0 only tests whether the pid exists.
  EXPECT_EQ(::kill(pid, 0), 0);  // still running after release
  // Once it ends, the background reaper collects it: the pid disappears.
  EXPECT_TRUE(testing::eventually([pid] {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d", pid);
    return access(path, F_OK) != 0;
  }));
}

// A zombie: ended, not yet collected.
bool is_zombie(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "r");
  if (!f) return false;
  char buf[512] = {};
  const size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  const char* close_paren = strrchr(buf, ')');
  return n > 0 && close_paren && close_paren[1] == ' ' && close_paren[2] == 'Z';
}

// A zombie still answers kill(pid, 0); ESRCH only appears once the pid has been reaped.
bool is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

using testing::eventually;

// Under ThreadStartsFail, release must not throw. The ended child must be collected at once, and
// the running one by a later release; after the scope ends, a further release must collect
// whatever is left.
TEST(Child, ReleaseWhenNoThreadCanStartNeverThrowsAndStillReaps) {
  pid_t ran_on = -1, later_pid = -1;
  {
    testing::ThreadStartsFail no_threads;
    // Released after it ended: collected at once.
    auto ended = spawn_process("true", {});
    ASSERT_TRUE(ended.ok());
    const pid_t ended_pid = ended->pid();
    // Waits until `true` has ended but is not yet collected, so release meets an already-ended
    // child.
    ASSERT_TRUE(eventually([&] { return is_zombie(ended_pid); }));
    EXPECT_NO_THROW(ended->release());
    EXPECT_TRUE(eventually([&] { return is_gone(ended_pid); }));

    // Released while it runs: kept, and collected by a later release once
    // it has ended.
    auto running = spawn_process("sleep", {"0.2"});
    ASSERT_TRUE(running.ok());
    ran_on = running->pid();
    // Assigning an empty Child runs the move assignment, which releases the running child first.
    EXPECT_NO_THROW(running.value() = Child());  // dropping releases too
    // Waits until sleep has ended, so the next release can collect it.
    ASSERT_TRUE(eventually([&] { return is_zombie(ran_on) || is_gone(ran_on); }));
    auto later = spawn_process("true", {});
    ASSERT_TRUE(later.ok());
    later_pid = later->pid();
    EXPECT_NO_THROW(later->release());
    EXPECT_TRUE(eventually([&] { return is_gone(ran_on); }));
  }
  // With threads again, the next release starts the reaper, which collects
  // whatever is still waiting.
  auto next = spawn_process("true", {});
  ASSERT_TRUE(next.ok());
  const pid_t next_pid = next->pid();
  next->release();
  EXPECT_TRUE(eventually([&] { return is_gone(later_pid) && is_gone(next_pid); }));
}

TEST(Child, PipesAndWorkingFolder) {
  SpawnOptions o;
  o.cwd = "/tmp";
  o.out = Stdio::kPipe;
  auto c = spawn_process("pwd", {}, o);
  ASSERT_TRUE(c.ok());
  UniqueFd out = c->take_stdout();
  char buf[64] = {};
  // pwd's short output arrives in one read, and "/tmp" shows that the chdir file action ran.
  ASSERT_GT(read(out.get(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "/tmp\n");
  EXPECT_TRUE(c->wait()->success());
}

}  // namespace
}  // namespace qm
