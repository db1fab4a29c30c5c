/*
 * Drives terminal sessions through TestApp's commands against a shell-script `claude` placed first
 * on PATH, whose behaviour is picked by the name of its working folder. Each test creates
 * sessions, reads their pty_output_ and pty_exit_ events through the helpers, and checks output,
 * working folder, terminal size, replacement, killing, stalled input and cleanup after a failed
 * start. The script records each line it echoes as a file under $QM_PTY_MARKS, so a test can tell
 * that input reached the program even when no events are sent.
 */
#include "src/pty.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"
#include "src/testing/test_app.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A stand-in `claude` that behaves by the name of its working folder:
//   stall  - takes no input at all;
//   split  - prints a character split across two reads, then bytes that are
//            not UTF-8;
//   other  - a line loop: "size" prints the terminal size, anything else is
//            echoed back and then recorded as a file under $QM_PTY_MARKS.
constexpr const char* kClaude = R"SH(#!/bin/sh
case "$(basename "$PWD")" in
  stall)
    stty raw -echo
    echo "READY:$$"
    exec sleep 600;;
  split)
    stty -echo
    printf 'A\342\202'
    IFS= read -r x
    printf '\254B\377C\n'
    exec sleep 600;;
esac
stty -echo
echo "READY:$$"
echo "CWD:$(pwd -P)"
while IFS= read -r line; do
  case "$line" in
    size) echo "SIZE:$(stty size)";;
    *) echo "GOT:$$:$line"; : > "$QM_PTY_MARKS/$line";;
  esac
done
)SH";

// Joins the string payloads of one session's output events in arrival order; payloads that are not
// strings are skipped.
std::string output_of(const std::vector<TestEvent>& events, const std::string& id) {
  std::string out;
  for (const auto& e : events) {
    if (e.name == "pty_output_" + id && e.payload.is_string()) out += e.payload.get<std::string>();
  }
  return out;
}

// Counts the session's exit events; a replaced session and its successor share the name, so the
// count can reach 2.
int exits_of(const std::vector<TestEvent>& events, const std::string& id) {
  int n = 0;
  for (const auto& e : events) n += e.name == "pty_exit_" + id;
  return n;
}

// Signal 0 still succeeds on a zombie, so ESRCH means the process has ended and been reaped.
bool gone(pid_t pid) {
  return testing::eventually([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

bool wait_for_file(const fs::path& p) {
  return testing::eventually([&p] { return fs::exists(p); });
}

// Used on /proc/self/task and /proc/self/fd to count this process's threads and open descriptors.
size_t count_entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

class PtySessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // stall and split select the script's special branches; work gets the default line loop.
    for (const char* d : {"bin", "home", "marks", "work", "stall", "split"}) fs::create_directories(root_ / d);
    std::ofstream(root_ / "bin" / "claude") << kClaude;
    fs::permissions(root_ / "bin" / "claude", fs::perms::owner_all);
    // The sessions get this process's environment.
    ::setenv("PATH", (root_ / "bin").string().append(":/usr/bin:/bin").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("QM_PTY_MARKS", (root_ / "marks").c_str(), 1);
  }
  // Calls `command` and expects the null answer.
  void ok_null(const std::string& command, Json args) {
    auto r = t_.call(command, args);
    ASSERT_TRUE(r.has_value()) << command;
    EXPECT_TRUE(r->ok) << command << " " << args << " -> " << r->value;
    EXPECT_TRUE(r->value.is_null()) << command << " " << args << " -> " << r->value;
  }

  // Passes the folder as workspacePath; the session's program starts there when it is a folder.
  void create(const std::string& id, const fs::path& folder) {
    ok_null("pty_create", {{"sessionId", id}, {"workspacePath", folder.string()}});
  }

  // Waits until the session's output matches `pattern`; answers the first
  // group of the last match ("" when none came).
  std::string wait_output(const std::string& id, const std::string& pattern) {
    const std::regex re(pattern);
    std::string found;
    t_.wait_for_events([&](const std::vector<TestEvent>& events) {
      const std::string out = output_of(events, id);
      for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) {
        // With a capture group the group is kept, else the whole match; later matches overwrite
        // earlier ones, so the newest READY wins after a replacement.
        found = it->size() > 1 ? (*it)[1].str() : it->str();
      }
      return !found.empty();
    });
    EXPECT_FALSE(found.empty()) << "no " << pattern << " in output of " << id << ": "
                                << output_of(t_.events(), id);
    return found;
  }

  // At least n, so exits that arrive later do not make the wait fail.
  bool wait_exits(const std::string& id, int n) {
    return t_.wait_for_events([&](const std::vector<TestEvent>& e) { return exits_of(e, id) >= n; });
  }

  qm::testing::TempDir tmp_;
  // Binds to tmp_, which is declared first and so is built before this reference.
  const fs::path& root_ = tmp_.path();
  TestApp t_;
};

TEST_F(PtySessions, OutputInputAndKill) {
  create("s1", root_ / "work");
  // The script prints its own pid after READY; the pid is used to match its echoes and to check
  // that it ends.
  const pid_t pid = std::stoi(wait_output("s1", R"(READY:(\d+)\r\n)"));

  // Zero rows and columns are accepted; the size check that follows shows that the terminal stays
  // 24 x 120.
  ok_null("pty_resize", {{"sessionId", "s1"}, {"rows", 0u}, {"cols", 0u}});
  ok_null("pty_write", {{"sessionId", "s1"}, {"data", "size\r"}});
  EXPECT_EQ(wait_output("s1", R"(SIZE:([0-9 ]+)\r\n)"), "24 120");
  // An empty write is answered null like any other.
  ok_null("pty_write", {{"sessionId", "s1"}, {"data", ""}});
  ok_null("pty_write", {{"sessionId", "s1"}, {"data", "h\xc3\xa9llo w\xc3\xb6rld\r"}});
  wait_output("s1", "GOT:" + std::to_string(pid) + ":h\xc3\xa9llo w\xc3\xb6rld\r\n");

  // Output printed just before the kill still arrives, before the end.
  ok_null("pty_write", {{"sessionId", "s1"}, {"data", "last\r"}});
  // The mark is made after the echo, so "last" has been printed before the kill.
  ASSERT_TRUE(wait_for_file(root_ / "marks" / "last"));
  ok_null("pty_kill", {{"sessionId", "s1"}});
  // The exit comes from the reader once the closed terminal ends its reads.
  ASSERT_TRUE(wait_exits("s1", 1));
  EXPECT_TRUE(gone(pid)) << "the session program still runs or was left a zombie";
  const auto events = t_.events();
  EXPECT_NE(output_of(events, "s1").find("GOT:" + std::to_string(pid) + ":last\r\n"), std::string::npos);
  EXPECT_EQ(exits_of(events, "s1"), 1);
  // The end comes after the last output, with null.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->name.ends_with("_s1")) {
      EXPECT_EQ(it->name, "pty_exit_s1");
      EXPECT_TRUE(it->payload.is_null());
      break;
    }
  }
  // After the kill the id is like any other that is not stored.
  ok_null("pty_write", {{"sessionId", "s1"}, {"data", "more\r"}});
  ok_null("pty_kill", {{"sessionId", "s1"}});
}

TEST_F(PtySessions, IdsNotStoredAnswerNull) {
  // The empty id, a change of case and a leading space are all ids that are not stored.
  for (const char* id : {"", "nope", "S1", " s1"}) {
    ok_null("pty_write", {{"sessionId", id}, {"data", "x\r"}});
    // 65535 is the largest uint16_t; pty_resize takes it and changes nothing.
    ok_null("pty_resize", {{"sessionId", id}, {"rows", 65535u}, {"cols", 1u}});
    ok_null("pty_kill", {{"sessionId", id}});
  }
  create("s1", root_ / "work");
  wait_output("s1", R"(READY:(\d+))");
  // Ids are compared exactly: neither of these reaches the session.
  ok_null("pty_write", {{"sessionId", "S1"}, {"data", "upper\r"}});
  ok_null("pty_write", {{"sessionId", "s1 "}, {"data", "space\r"}});
  ok_null("pty_write", {{"sessionId", "s1"}, {"data", "exact\r"}});
  wait_output("s1", "GOT:\\d+:exact");
  EXPECT_FALSE(fs::exists(root_ / "marks" / "upper"));
  EXPECT_FALSE(fs::exists(root_ / "marks" / "space"));
  ok_null("pty_kill", {{"sessionId", "s1"}});
}

TEST_F(PtySessions, CreateWithAnIdInUseEndsTheOldProgram) {
  create("s", root_ / "work");
  const pid_t first = std::stoi(wait_output("s", R"(READY:(\d+))"));
  create("s", root_ / "work");
  // The lookahead skips a READY line with the first pid, so only the new program's READY matches
  // even though both report under the same event name.
  const std::string second_text = wait_output("s", "READY:(?!" + std::to_string(first) + R"(\r)(\d+))");
  const pid_t second = std::stoi(second_text);
  ASSERT_NE(first, second);

  // The old reader ends with one exit under the shared name; the new
  // session runs on and takes the input.
  ASSERT_TRUE(wait_exits("s", 1));
  EXPECT_TRUE(gone(first));
  // Signal 0 succeeding shows that the second program still runs.
  EXPECT_EQ(::kill(second, 0), 0);
  ok_null("pty_write", {{"sessionId", "s"}, {"data", "x\r"}});
  wait_output("s", "GOT:" + std::to_string(second) + ":x");
  EXPECT_EQ(exits_of(t_.events(), "s"), 1);

  ok_null("pty_kill", {{"sessionId", "s"}});
  ASSERT_TRUE(wait_exits("s", 2));
  EXPECT_TRUE(gone(second));
}

TEST_F(PtySessions, WorkingFolderFallsBackToHome) {
  // A plain file is not a folder, so as a workspace it falls back to $HOME, like a missing path or
  // an empty one.
  std::ofstream(root_ / "a-file") << "x";
  const std::string home = (root_ / "home").string();
  const struct {
    std::string workspace;
    std::string expected;
  } cases[] = {
      {(root_ / "work").string(), (root_ / "work").string()},
      {(root_ / "missing").string(), home},
      {(root_ / "a-file").string(), home},
      {"", home},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case uses a fresh id and kills its session before the next case.
    const std::string id = "cwd" + std::to_string(n++);
    ok_null("pty_create", {{"sessionId", id}, {"workspacePath", c.workspace}});
    EXPECT_EQ(wait_output(id, "CWD:(.*)\r\n"), c.expected) << "workspacePath " << c.workspace;
    ok_null("pty_kill", {{"sessionId", id}});
  }
}

TEST_F(PtySessions, NoClaudeOnPathFailsCleanly) {
  fs::create_directories(root_ / "empty");
  ::setenv("PATH", (root_ / "empty").c_str(), 1);
  const std::string work = (root_ / "work").string();
  const std::string expected =
      "spawn `claude` in cwd `" + work + "` failed: No such file or directory (os error 2)";

  // The first call also brings up the runtime's workers.
  auto r = t_.call("pty_create", {{"sessionId", "s"}, {"workspacePath", work}});
  ASSERT_TRUE(r.has_value());
  // Counted after a first failed call, so the second call is measured against a runtime whose
  // workers have already started.
  const size_t threads = count_entries("/proc/self/task");
  const size_t fds = count_entries("/proc/self/fd");

  r = t_.call("pty_create", {{"sessionId", "s"}, {"workspacePath", work}});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->value, expected);
  // The thread count may not grow, and descriptors must match exactly.
  EXPECT_LE(count_entries("/proc/self/task"), threads) << "a thread was left behind";
  EXPECT_EQ(count_entries("/proc/self/fd"), fds) << "a descriptor was left open";
  {
    auto& store = t_.app().state<PtyStore>();
    std::lock_guard<std::mutex> lock(store.mu);
    // A failed create leaves nothing stored and sends no event.
    EXPECT_TRUE(store.sessions.empty());
  }
  EXPECT_TRUE(t_.events().empty());
}

TEST_F(PtySessions, CharacterSplitAcrossReadsAndInvalidBytesBecomeReplacements) {
  create("u", root_ / "split");
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string fffd = "\xef\xbf\xbd";
  wait_output("u", "A" + fffd);
  ok_null("pty_write", {{"sessionId", "u"}, {"data", "go\r"}});
  wait_output("u", "C\r\n");
  const auto events = t_.events();
  // Each read is decoded on its own: the first ends in a cut-off character and gives one
  // replacement, the second starts with that character's remaining byte and gives another, and
  // \377 gives the third.
  EXPECT_EQ(output_of(events, "u"), "A" + fffd + fffd + "B" + fffd + "C\r\n");
  // The boundary between two events falls between the two replacements.
  bool boundary = false;
  std::string previous;
  for (const auto& e : events) {
    if (e.name != "pty_output_u") continue;
    const std::string text = e.payload.get<std::string>();
    boundary = boundary || (previous.ends_with(fffd) && text.starts_with(fffd));
    previous = text;
  }
  EXPECT_TRUE(boundary);
  ok_null("pty_kill", {{"sessionId", "u"}});
}

TEST_F(PtySessions, IdThatIsNoEventNameTakesInputButSendsNoEvents) {
  // A space or a dot makes an id that is refused as an event name; the mark files show that these
  // sessions still run and take input.
  for (const char* id : {"a b", "a.b"}) create(id, root_ / "work");
  ok_null("pty_write", {{"sessionId", "a b"}, {"data", "one\r"}});
  ok_null("pty_write", {{"sessionId", "a.b"}, {"data", "two\r"}});
  EXPECT_TRUE(wait_for_file(root_ / "marks" / "one"));
  EXPECT_TRUE(wait_for_file(root_ / "marks" / "two"));
  for (const char* id : {"a b", "a.b"}) ok_null("pty_kill", {{"sessionId", id}});

  // A session with a plain id still reports, end included.
  create("plain", root_ / "work");
  wait_output("plain", "READY:(\\d+)");
  ok_null("pty_kill", {{"sessionId", "plain"}});
  ASSERT_TRUE(wait_exits("plain", 1));
  // Only the plain session's events appear: the refused ids sent nothing, not even their exits.
  for (const auto& e : t_.events()) {
    EXPECT_TRUE(e.name.ends_with("_plain")) << e.name;
  }
}

TEST_F(PtySessions, StalledSessionDoesNotHoldTheCallerBeyondTheLimit) {
  create("st", root_ / "stall");
  const pid_t pid = std::stoi(wait_output("st", R"(READY:(\d+))"));
  create("other", root_ / "work");
  wait_output("other", R"(READY:(\d+))");

  // 1 MiB for a program that never reads, so the write cannot finish and is answered only after
  // kPtyInputWaitLimit.
  const std::string big(1 << 20, 'x');
  auto r = t_.call("pty_write", {{"sessionId", "st"}, {"data", big}});
  ASSERT_TRUE(r.has_value()) << "pty_write did not answer";
  ASSERT_FALSE(r->ok);
  EXPECT_EQ(r->value.get<std::string>().rfind("the session program is not taking input: ", 0), 0u) << r->value;
  // Still stalled: a further write fails too (at once), and the session
  // stays stored.
  r = t_.call("pty_write", {{"sessionId", "st"}, {"data", "y"}});
  ASSERT_TRUE(r.has_value());
  // The terminal still takes nothing, so not even one byte of the new write goes in.
  EXPECT_EQ(r->value, "the session program is not taking input: 0 of 1 bytes written");

  // Other sessions are unaffected, and the stalled one can be killed.
  ok_null("pty_write", {{"sessionId", "other"}, {"data", "fine\r"}});
  wait_output("other", "GOT:\\d+:fine");
  ok_null("pty_kill", {{"sessionId", "st"}});
  ASSERT_TRUE(wait_exits("st", 1));
  // Killing a stalled session also ends its program, even though a write to it failed earlier.
  EXPECT_TRUE(gone(pid));
  ok_null("pty_kill", {{"sessionId", "other"}});
}

}  // namespace
}  // namespace qm
