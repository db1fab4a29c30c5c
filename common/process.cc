/*
 * Starts child programs with posix_spawn and tracks them. spawn_process first refuses texts that
 * hold a NUL byte and builds the child's environment with environment_with. It then resolves a
 * bare program name through that environment's PATH and turns SpawnOptions into spawn file actions
 * and attributes; the pid and the parent's pipe ends go into a Child. A Child caches its status
 * once waitpid collects it, so later wait, try_wait and kill calls agree, and it hands an
 * uncollected pid to reap_in_background when dropped. run_process spawns with both outputs piped,
 * drains them with poll, then waits.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/nul_text.h"
#include "common/os_error.h"
#include "common/program_search.h"
#include "common/reaper.h"

// POSIX requires the program itself to declare environ.
extern char** environ;

namespace qm {

std::optional<int> ExitStatus::code() const {
  // A child ended by a signal has no exit code and gets nullopt.
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

// An empty optional compares unequal to 0, so a signalled child is not a success; exit 3 is not a
// success either.
bool ExitStatus::success() const { return code() == 0; }

// The source is left with pid -1 and no status, so its destructor's release does nothing to the
// process.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(std::exchange(o.status_, std::nullopt)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The child held here is handed to the background reaper before being overwritten. The
    // self-check keeps a self-assignment from releasing its own child.
    release();
    pid_ = std::exchange(o.pid_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  // A collected status means the pid has already been reaped. A pid of -1 means there is no child.
  if (pid_ > 0 && !status_) reap_in_background(pid_);
  pid_ = -1;
  status_.reset();
  stdin_.reset();
  // Resetting the pipe ends closes any parent ends that were not taken.
  stdout_.reset();
  stderr_.reset();
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  // The cached status is repeated, because waitpid can report a pid only once.
  if (status_) return std::optional<ExitStatus>(status_);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return last_os_error();
  // With WNOHANG, a result of 0 means the child is still running.
  if (r == 0) return std::optional<ExitStatus>();
  status_ = ExitStatus{st};
  return std::optional<ExitStatus>(status_);
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return last_os_error();
  status_ = ExitStatus{st};
  return *status_;
}

Status Child::kill() {
  // Once the status is collected the pid has been released and may already belong to another
  // process, so no signal is sent.
  if (status_) return Err("invalid argument: can't kill an exited process");
  if (::kill(pid_, SIGKILL) != 0) return last_os_error();
  return Status::Ok();
}

// Inherited "NAME=value" items whose name matches an override are dropped, and the overrides are
// appended in their given order. With environ HOME=/h, PATH=/bin and the override PATH=/x, the
// result is HOME=/h, PATH=/x. An item without "=" is compared as a whole name.
std::vector<std::string> environment_with(const EnvOverrides& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view item(*e);
    const auto eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : overrides) replaced = replaced || (k == name);
    if (!replaced) env.emplace_back(item);
  }
  for (const auto& [k, v] : overrides) {
    std::string item;
    item.reserve(k.size() + 1 + v.size());
    item.append(k).append(1, '=').append(v);
    env.push_back(std::move(item));
  }
  return env;
}

namespace {

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps both ends out of any other program this process starts; the spawned child gets
  // its copies only through dup2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_os_error();
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The program to execute: `program` itself when it names a path, else the
// search's find in the PATH of `env` (the child's environment, so the child
// and the search agree).
Result<std::string> program_path(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::optional<std::string_view> path;
  for (const auto& item : env) {
    // The last PATH item wins. With no PATH item, `path` stays empty and find_program_in_path uses
    // its default list.
    if (item.rfind("PATH=", 0) == 0) path = std::string_view(item).substr(5);
  }
  auto found = find_program_in_path(program, path);
  // The ENOENT text is the same one a failed exec of a missing file would give.
  if (!found) return os_error(ENOENT);
  return std::move(*found);
}

// Refuses every text of a start that the system would cut at a NUL byte.
Status check_texts(const std::string& program, const std::vector<std::string>& args,
                   const SpawnOptions& options) {
  // Checks stop at the first failure, in this order: program, arguments, overrides, working
  // folder, terminal.
  if (Status st = check_no_nul(program, "the program name"); !st.ok()) return st;
  for (const auto& a : args) {
    if (Status st = check_no_nul(a, "a program argument"); !st.ok()) return st;
  }
  for (const auto& [name, value] : options.env) {
    if (Status st = check_no_nul(name, "an environment variable name"); !st.ok()) return st;
    // The message names the variable, for example "the value of HOME holds a NUL byte".
    if (Status st = check_no_nul(value, "the value of " + name); !st.ok()) return st;
  }
  if (options.cwd) {
    if (Status st = check_no_nul(*options.cwd, "the working folder"); !st.ok()) return st;
  }
  if (options.terminal) {
    if (Status st = check_no_nul(*options.terminal, "the terminal path"); !st.ok()) return st;
  }
  return Status::Ok();
}

}  // namespace

Result<Child> spawn_process(const std::string& program, const std::vector<std::string>& args,
                            const SpawnOptions& options) {
  // The checks run before anything is opened, so a refusal leaves no pipes or process behind.
  QM_RETURN_IF_ERROR(check_texts(program, args, options));
  std::vector<std::string> env = environment_with(options.env);
  QM_ASSIGN_OR_RETURN(auto found, program_path(program, env));
  const std::string& path = found;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Destroys the file actions on every return, including the early ones from make_pipe or the
  // spawn itself.
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    ~Cleanup() { posix_spawn_file_actions_destroy(fa); }
  } cleanup{&fa};

  Child child;
  // These are the parent's copies of the pipe ends the child uses. They close when spawn_process
  // returns, so once the child exits the parent's read end reaches end of file.
  UniqueFd child_ends[3];
  const Stdio modes[3] = {options.in, options.out, options.err};
  for (int fd = 0; fd < 3 && !options.terminal; ++fd) {
    switch (modes[fd]) {
      case Stdio::kInherit:
        break;
      case Stdio::kNull:
        // Standard input is opened read-only and the outputs write-only.
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::kFd:
        // dup2 clears close-on-exec on the child's copy.
        posix_spawn_file_actions_adddup2(&fa, options.fds[fd], fd);
        break;
      case Stdio::kPipe: {
        QM_ASSIGN_OR_RETURN(auto p, make_pipe());
        // For stdin the child reads and the parent keeps the write end; for the outputs it is the
        // other way round.
        if (fd == 0) {
          child_ends[0] = std::move(p.read);
          child.stdin_ = std::move(p.write);
        } else {
          child_ends[fd] = std::move(p.write);
          (fd == 1 ? child.stdout_ : child.stderr_) = std::move(p.read);
        }
        // dup2 clears close-on-exec on the child's copy.
        posix_spawn_file_actions_adddup2(&fa, child_ends[fd].get(), fd);
        break;
      }
    }
  }
  if (options.terminal) {
    // The child is a session leader without a terminal when its file actions
    // run (the new session comes first), so opening the device without
    // O_NOCTTY makes it the controlling terminal.
    posix_spawn_file_actions_addopen(&fa, 0, options.terminal->c_str(), O_RDWR, 0);
    // The streams 1 and 2 share the open terminal description of 0.
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
  }
  // File actions run in the order they were added, so this chdir comes after the opens: a relative
  // terminal path is opened from the caller's folder.
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&fa, options.cwd->c_str());
  // This must follow the dup2 actions, whose source descriptors are 3 or above and must still be
  // open when dup2 runs. It closes even descriptors that lack close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  std::vector<char*> argv;
  // argv[0] is the program as the caller gave it, not the resolved path.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // These pointers point into `env`, which outlives the posix_spawn call.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Children start with default signal handling and an empty signal mask,
  // whatever this process has set up.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // The new session is needed so that the terminal open becomes the controlling terminal.
  if (options.terminal) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid;
  // posix_spawn returns its error number instead of setting errno. A failed exec, such as EACCES
  // for a file that cannot be run, comes back here too.
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return os_error(rc);
  // The pid is stored only on success, so every earlier return leaves a Child with pid -1, which
  // release ignores.
  child.pid_ = pid;
  return child;
}

// Drains both outputs together rather than one after the other. Otherwise a child that fills the
// unread pipe would block while the parent waits on the other stream.
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const EnvOverrides& env) {
  SpawnOptions opts;
  opts.env = env;
  opts.in = Stdio::kNull;
  opts.out = Stdio::kPipe;
  opts.err = Stdio::kPipe;
  QM_ASSIGN_OR_RETURN(auto spawned, spawn_process(program, args, opts));
  Child child = std::move(spawned);

  ProcessOutput result;
  // Taking the read ends leaves the Child without them, so these locals alone own and close them.
  UniqueFd fds[2] = {child.take_stdout(), child.take_stderr()};
  std::string* sinks[2] = {&result.out, &result.err};
  char buf[65536];
  while (fds[0].valid() || fds[1].valid()) {
    pollfd pfds[2];
    int n = 0;
    int which[2];
    // Only streams still open are polled. `which` maps each poll slot back to its stream index.
    for (int i = 0; i < 2; ++i) {
      if (fds[i].valid()) {
        pfds[n] = {fds[i].get(), POLLIN, 0};
        which[n++] = i;
      }
    }
    // There is no timeout. EINTR retries; any other poll error stops reading, and the child is
    // still waited for.
    if (::poll(pfds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      // POLLHUP and POLLERR also trigger a read, which then returns 0 or an error, so the stream
      // gets closed instead of being polled forever.
      if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int i = which[k];
      const ssize_t got = ::read(fds[i].get(), buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].reset();
      }
    }
  }
  // The wait comes after both streams are closed.
  QM_ASSIGN_OR_RETURN(auto st, child.wait());
  result.status = st;
  return result;
}

}  // namespace qm
