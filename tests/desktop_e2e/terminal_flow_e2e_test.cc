// Terminal output to a page that falls behind, through the real window: what
// waits for the page merges into fewer events without changing the text, and
// a session whose page does not keep up is held back instead of piling up.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "src/pty.h"
#include "tests/support/claude_on_path.h"
#include "tests/support/desktop_app.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPad = "...........................";  // lines of 40 bytes

// The lines a stand-in prints: `seq` numbers them into "$HOME/out.txt",
// `then` prints them; the page rebuilds them.
std::string print_lines_script(int lines, const std::string& then) {
  return "#!/bin/sh\nseq -f 'line %06g " + std::string(kPad) + "' 1 " + std::to_string(lines) +
         " > \"$HOME/out.txt\"\n" + then;
}

// Prints the lines from a new process (not the one that ran `seq`, whose
// count would include the file) whose id it leaves in "$HOME/claude.pid", so
// its written-byte count is the printing alone.
constexpr const char* kCatWithPid =
    "sh -c 'echo $$ > \"$HOME/claude.pid.tmp\" && mv \"$HOME/claude.pid.tmp\" \"$HOME/claude.pid\" && "
    "exec cat \"$HOME/out.txt\"'\n";

// Page side: session "f"'s texts, its exits, and a gate on the first text.
constexpr const char* kListen = R"JS(
  const f = { texts: [], exits: 0, afterExit: 0, gated: false };
  window.qmFlow = f;
  window.quillmere.listen('pty_output_f', (t) => {
    if (f.exits) f.afterExit++;
    f.texts.push(t);
    if (!f.gated) { f.gated = true; qmGate(); }
  });
  window.quillmere.listen('pty_exit_f', () => { f.exits++; });
  return null;)JS";

// Waits in the page until it holds `chars` characters of session "f" and
// `exits` exits, then sums up what it got against the lines printed.
Result<Json> page_summary(DesktopApp& a, int lines, size_t chars, int exits) {
  return a.eval(R"JS(
    const f = window.qmFlow;
    const total = () => f.texts.reduce((n, t) => n + t.length, 0);
    while (total() < )JS" + std::to_string(chars) + " || f.exits < " + std::to_string(exits) + R"JS()
      await new Promise((r) => setTimeout(r, 20));
    const parts = [];
    for (let i = 1; i <= )JS" + std::to_string(lines) + R"JS(; i++)
      parts.push('line ' + String(i).padStart(6, '0') + ' )JS" + kPad + R"JS(\r\n');
    const text = f.texts.join('');
    return { same: text === parts.join(''), chars: text.length, events: f.texts.length,
             longest: f.texts.reduce((n, t) => Math.max(n, t.length), 0),
             exits: f.exits, afterExit: f.afterExit };)JS",
                std::chrono::seconds(120));
}

// Starts the program, listens to session "f" in the page with the gate
// closed, and creates the session running `claude`.
Result<std::unique_ptr<DesktopApp>> start_gated_session(const ClaudeOnPath& claude) {
  auto app = DesktopApp::start(claude.options());
  if (!app.ok()) return app;
  auto& a = **app;
  if (auto r = a.eval(kListen); !r.ok()) return Err(r.error());
  a.set_gate(false);
  if (auto r = a.invoke("pty_create", {{"sessionId", "f"}, {"workspacePath", a.home()}}); !r.ok()) {
    return Err(r.error());
  }
  return app;
}

size_t printed_chars(int lines) { return static_cast<size_t>(lines) * 41; }  // "\n" reaches the page as "\r\n"

std::optional<pid_t> wait_for_pid(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// The bytes `pid` has written once it is seen waiting in write(2) with that
// count unchanged over several looks in a row; nothing when it never is.
std::optional<uint64_t> written_when_stuck_in_write(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  uint64_t last = ~uint64_t{0};
  int same = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream syscall_file(proc + "/syscall"), io_file(proc + "/io");
    std::string syscall_nr;
    if (!(syscall_file >> syscall_nr)) return std::nullopt;  // the program has ended
    uint64_t written = 0;
    for (std::string key; io_file >> key;) {
      if (key == "wchar:") io_file >> written;
    }
    same = (syscall_nr == "1" && written == last) ? same + 1 : 0;
    if (same >= 5) return written;
    last = written;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

TEST(TerminalFlowE2E, OutputThatWaitsForThePageMergesWithItsTextUnchanged) {
  // About half a megabyte, printed while the page is held at its first text.
  const int lines = 13000;
  ClaudeOnPath claude(print_lines_script(lines, "cat \"$HOME/out.txt\"\n: > \"$HOME/printed\"\nexec sleep 600\n"));
  auto app = start_gated_session(claude);
  ASSERT_TRUE(app.ok()) << app.error();
  auto& a = **app;
  const fs::path printed = fs::path(a.home()) / "printed";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(printed) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(printed)) << "the program did not finish printing";
  a.set_gate(true);

  auto got = page_summary(a, lines, printed_chars(lines), 0);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE((*got)["same"].get<bool>()) << *got;
  EXPECT_EQ((*got)["chars"], printed_chars(lines));
  // Reads are at most 4096 bytes: a longer event holds several of them.
  EXPECT_GT((*got)["longest"].get<size_t>(), 4096u) << *got;

  ASSERT_TRUE(a.invoke("pty_kill", {{"sessionId", "f"}}).ok());
  auto end = page_summary(a, lines, printed_chars(lines), 1);
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_TRUE((*end)["same"].get<bool>()) << *end;
  EXPECT_EQ((*end)["exits"], 1);
  EXPECT_EQ((*end)["afterExit"], 0);
}

TEST(TerminalFlowE2E, ASessionWhosePageFallsBehindWaitsAndLosesNothing) {
  // Eight megabytes, far more than may wait for the page.
  const int lines = 8 * (1 << 20) / 40;
  ClaudeOnPath claude(print_lines_script(lines, kCatWithPid));
  auto app = start_gated_session(claude);
  ASSERT_TRUE(app.ok()) << app.error();
  auto& a = **app;
  const auto pid = wait_for_pid(fs::path(a.home()) / "claude.pid");
  ASSERT_TRUE(pid.has_value()) << "the program did not start";

  // The page holds its first text (at most what may wait); the reader stops
  // once as much again waits, and the program then waits in its writes.
  const auto written = written_when_stuck_in_write(*pid);
  ASSERT_TRUE(written.has_value()) << "the program was never held back";
  const uint64_t pty_slack = 256 * 1024;  // the terminal's own buffers and a read in hand
  EXPECT_LE(*written, 2 * kPtyOutputPending + pty_slack);

  a.set_gate(true);
  auto got = page_summary(a, lines, printed_chars(lines), 1);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE((*got)["same"].get<bool>()) << *got;
  EXPECT_EQ((*got)["chars"], printed_chars(lines));
  EXPECT_EQ((*got)["exits"], 1);
  EXPECT_EQ((*got)["afterExit"], 0);
}

}  // namespace
}  // namespace qm::testing
