// Starting outside programs: directly (never through a shell), each argument
// a separate item, with the caller's environment plus optional overrides.
//
// Every descriptor of this process is closed in the child except the three
// standard streams, so a child never keeps a pipe or socket of ours open.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace qm {

// Environment variables set (or replaced) in a child's environment; every
// other variable is inherited unchanged.
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

// What a child's standard stream is connected to. kFd: the descriptor given
// in SpawnOptions::fds for that stream (the child gets its own copy).
enum class Stdio { kInherit, kNull, kPipe, kFd };

struct SpawnOptions {
  EnvOverrides env;
  // Working folder of the child; the caller's when unset.
  std::optional<std::string> cwd;
  Stdio in = Stdio::kInherit;
  Stdio out = Stdio::kInherit;
  Stdio err = Stdio::kInherit;
  // Descriptors of the streams set to Stdio::kFd, by stream number (0, 1, 2);
  // they stay the caller's.
  int fds[3] = {-1, -1, -1};
  // A terminal device (e.g. "/dev/pts/3"): the child starts a new session and
  // opens the device as its three standard streams and its controlling
  // terminal; `in`, `out` and `err` are then ignored.
  std::optional<std::string> terminal;
};

// How a child ended.
struct ExitStatus {
  int raw = 0;  // as reported by waitpid
  // The exit code, or nothing when the child was ended by a signal.
  std::optional<int> code() const;
  // True only for exit code 0.
  bool success() const;
};

// A started child process. Dropping a Child (or calling release) never stops
// the program; the process is reaped in the background once it ends, so it
// never lingers as a zombie. Not thread-safe: callers serialise access.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Non-blocking exit test: the exit status when the child has ended (the
  // same status again on later calls), nothing while it runs, or the OS
  // error's display text.
  Result<std::optional<ExitStatus>> try_wait();

  // Waits for the child to end.
  Result<ExitStatus> wait();

  // Forced termination (SIGKILL). Succeeds also for a child that has ended
  // but was not yet waited for; fails with an error text for a child whose
  // status was already collected.
  Status kill();

  // Pipe ends of the standard streams opened with Stdio::kPipe; each can be
  // taken once (an invalid UniqueFd afterwards).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Lets go of the child without stopping it (see the class comment).
  void release();

 private:
  friend Result<Child> spawn_process(const std::string&, const std::vector<std::string>&,
                                     const SpawnOptions&);
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_, stdout_, stderr_;
};

// Starts `program` with `args`. A program named without "/" is found by
// find_program_in_path in the PATH of the child's environment; found nowhere,
// the start fails with ENOENT's text. Fails with the OS error's display text,
// including when the program cannot be executed, and with "<what> holds a NUL
// byte" when the program, an argument, an environment override, the working
// folder or the terminal holds one (which the system would cut short):
// nothing is started then.
Result<Child> spawn_process(const std::string& program, const std::vector<std::string>& args,
                            const SpawnOptions& options = {});

// The result of a program run to completion.
struct ProcessOutput {
  ExitStatus status;
  std::string out;  // standard output, raw bytes
  std::string err;  // error output, raw bytes
};

// Runs `program` to completion: standard input empty (/dev/null), both
// outputs captured through pipes and read to their end, then waited for. No
// time limit. Fails only when the program cannot be started.
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const EnvOverrides& env = {});

// The caller's environment with `overrides` applied, as "NAME=value" items.
std::vector<std::string> environment_with(const EnvOverrides& overrides);

}  // namespace qm
