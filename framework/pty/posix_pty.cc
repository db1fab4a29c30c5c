#include "framework/pty/posix_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>

#include "common/nul_text.h"
#include "common/os_error.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

// How many reads a reader still makes once the controlling side is released:
// enough for everything the terminal buffers, and a bound, so a program that
// prints without pause cannot keep its terminal open through the reader.
constexpr int kDrainReads = 16;

bool poll_now(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
}

UniqueFd dup_cloexec(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

std::string input_stalled_text(size_t done, size_t total) {
  return "the session program is not taking input: " + std::to_string(done) + " of " + std::to_string(total) +
         " bytes written";
}

std::string current_folder() {
  std::error_code ec;
  const fs::path p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

Result<PtyPair> open_pty(PtySize size) {
  auto fail = [](int err) { return Err("failed to open pseudo terminal: " + os_error_text(err)); };
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return fail(errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return fail(errno);
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) return fail(errno);
  // This process must never take the terminal as its own controlling one.
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return fail(errno);
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return fail(errno);
  // Writers and readers share this descriptor's status flags: both wait in
  // poll, so a write can be bounded in time.
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);
  int closed[2];
  if (::pipe2(closed, O_CLOEXEC) != 0) return fail(errno);

  PtyPair pair;
  pair.program.slave_ = std::move(slave);
  pair.program.path_ = name;
  pair.control.master_ = std::move(master);
  pair.control.closed_read_.reset(closed[0]);
  pair.control.closed_write_.reset(closed[1]);
  return pair;
}

Result<Child> PtyProgramSide::spawn(const PtyCommand& command) const {
  // A requested folder that holds a NUL byte is refused, never cut short to
  // another folder (nor passed over for the home folder).
  if (Status st = check_no_nul(command.cwd, "the working folder"); !st.ok()) {
    return Err("spawn `" + command.program + "` in cwd `" + command.cwd + "` failed: " + st.error());
  }
  const std::optional<std::string> folder = pty_working_folder(command.cwd, ::getenv("HOME"));
  auto fail = [&](const std::string& error) {
    return Err("spawn `" + command.program + "` in cwd `" + (folder ? *folder : current_folder()) +
               "` failed: " + error);
  };
  std::string program = command.program;
  if (program.find('/') == std::string::npos) {
    // Only PATH is searched: a bare name would otherwise be run from the
    // session's working folder.
    const char* path = ::getenv("PATH");
    auto found = find_program_in_path(program, path ? std::optional<std::string_view>(path) : std::nullopt);
    if (!found) return fail(os_error_text(ENOENT));
    program = std::move(*found);
  } else {
    std::error_code ec;
    program = fs::absolute(program, ec).string();
  }
  SpawnOptions options;
  options.cwd = folder;
  options.terminal = path_;
  auto child = spawn_process(program, command.args, options);
  if (!child.ok()) return fail(child.error());
  return child;
}

Result<PtyWriter> PtyControlSide::take_writer() {
  if (writer_taken_) return Err("writer already taken");
  PtyWriter writer;
  writer.master_ = dup_cloexec(master_.get());
  if (!writer.master_.valid()) return Err(last_os_error_text());
  writer.closed_ = dup_cloexec(closed_read_.get());
  if (!writer.closed_.valid()) return Err(last_os_error_text());
  writer_taken_ = true;
  return writer;
}

Result<PtyReader> PtyControlSide::try_clone_reader() const {
  PtyReader reader;
  reader.master_ = dup_cloexec(master_.get());
  if (!reader.master_.valid()) return Err(last_os_error_text());
  reader.closed_ = dup_cloexec(closed_read_.get());
  if (!reader.closed_.valid()) return Err(last_os_error_text());
  return reader;
}

void PtyReader::let_go() {
  master_.reset();
  closed_.reset();
}

Result<size_t> PtyReader::read(char* buf, size_t len) {
  while (master_.valid()) {
    if (!closing_) {
      pollfd fds[2] = {{master_.get(), POLLIN, 0}, {closed_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        let_go();
        return Err(os_error_text(err));
      }
      if (fds[1].revents != 0) {
        // The controlling side is gone: hand out what is waiting, then let
        // go so the terminal can close.
        closing_ = true;
        drain_left_ = kDrainReads;
        continue;
      }
      if (fds[0].revents == 0) continue;
    } else if (drain_left_-- <= 0 || !poll_now(master_.get(), POLLIN)) {
      break;
    }
    const ssize_t n = ::read(master_.get(), buf, len);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // EIO: every program-side descriptor is closed, which is the end of the
    // output on Linux.
    if (n == 0 || errno == EIO) break;
    const int err = errno;
    let_go();
    return Err(os_error_text(err));
  }
  let_go();
  return size_t{0};
}

bool PtyWriter::writable_now() const { return poll_now(master_.get(), POLLOUT); }

Result<size_t> PtyWriter::write_now(std::string_view data, size_t from) {
  while (from < data.size()) {
    const ssize_t n = ::write(master_.get(), data.data() + from, data.size() - from);
    if (n > 0) {
      from += static_cast<size_t>(n);
      stalled_ = false;
      continue;
    }
    if (n == 0) return Err("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno == EAGAIN) break;
    return Err(last_os_error_text());
  }
  return from;
}

Status PtyWriter::write_all(std::string_view data, std::chrono::milliseconds limit, size_t from) {
  using Clock = std::chrono::steady_clock;
  if (from >= data.size()) return Status::Ok();
  if (stalled_ && !writable_now()) return Err(input_stalled_text(from, data.size()));
  // The limit is on a wait without progress: a program that keeps reading
  // takes any amount, however slowly.
  auto deadline = Clock::now() + limit;
  size_t done = from;
  for (;;) {
    auto reached = write_now(data, done);
    if (!reached.ok()) return Err(reached.error());
    if (*reached == data.size()) return Status::Ok();
    if (*reached > done) deadline = Clock::now() + limit;
    done = *reached;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      stalled_ = true;
      return Err(input_stalled_text(done, data.size()));
    }
    pollfd fds[2] = {{master_.get(), POLLOUT, 0}, {closed_.get(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX))) < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error_text());
    }
    // The terminal is being closed: this writer's descriptor is all that
    // would keep it open, so the write ends as one to a closed terminal.
    if (fds[1].revents != 0) return Err(os_error_text(EIO));
  }
}

std::optional<std::string> pty_working_folder(const std::string& requested, const char* home) {
  const std::string home_folder = home ? home : "";
  for (const std::string* candidate : {&requested, &home_folder}) {
    std::error_code ec;
    if (candidate->empty() || !fs::is_directory(*candidate, ec)) continue;
    fs::path absolute = fs::absolute(*candidate, ec);
    if (!ec) return absolute.string();
  }
  return std::nullopt;
}

}  // namespace qm
