#include "framework/pty/posix_pty.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

class PtyTest : public ::testing::Test {
 protected:
  void write_file(const fs::path& p, const std::string& text, fs::perms perms) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    fs::permissions(p, perms);
  }

  // Opens a terminal and starts `sh -c script` on it in `root_`; the program
  // side is released so the output ends when the program does.
  PtyPair start(const std::string& script, Child* child_out = nullptr) {
    auto pair = open_pty(PtySize{24, 120, 0, 0});
    EXPECT_TRUE(pair.ok()) << pair.error();
    PtyCommand cmd{"/bin/sh", {"-c", script}, root_.string()};
    auto child = pair->program.spawn(cmd);
    EXPECT_TRUE(child.ok()) << child.error();
    if (child_out) *child_out = std::move(*child);
    pair->program = PtyProgramSide();
    return std::move(*pair);
  }

  // Reads until `needle` has appeared (or the end); returns all read so far.
  static std::string read_until(PtyReader& reader, const std::string& needle) {
    std::string out;
    char buf[4096];
    while (needle.empty() || out.find(needle) == std::string::npos) {
      auto n = reader.read(buf, sizeof buf);
      EXPECT_TRUE(n.ok()) << n.error();
      if (!n.ok() || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }

  static bool gone(pid_t pid) {
    return testing::eventually([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
  }

  qm::testing::TempDir tmp_;
  const fs::path& root_ = tmp_.path();
};

TEST_F(PtyTest, ProgramRunsInItsOwnSessionOnA24By120ControllingTerminal) {
  auto pair = start(
      "stty size; "
      "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo SESSION-LEADER; "
      "if : </dev/tty; then echo CONTROLLING-TTY; fi; "
      "[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo STDIO-TTY; "
      "echo CWD:$(pwd -P)");
  auto reader = pair.control.try_clone_reader();
  ASSERT_TRUE(reader.ok()) << reader.error();
  const std::string out = read_until(*reader, "");  // to the end: the program exits
  EXPECT_NE(out.find("24 120\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SESSION-LEADER\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("CONTROLLING-TTY\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("STDIO-TTY\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("CWD:" + root_.string() + "\r\n"), std::string::npos) << out;
  // After the end, reads keep answering the end.
  char buf[16];
  auto again = reader->read(buf, sizeof buf);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
}

TEST_F(PtyTest, WriterIsTakenOnceAndReachesTheProgram) {
  auto pair = start("stty -echo; echo UP; IFS= read -r line; echo \"GOT:$line\"");
  auto writer = pair.control.take_writer();
  ASSERT_TRUE(writer.ok()) << writer.error();
  auto second = pair.control.take_writer();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "writer already taken");

  auto reader = pair.control.try_clone_reader();
  ASSERT_TRUE(reader.ok());
  read_until(*reader, "UP\r\n");
  ASSERT_TRUE(writer->write_all("", std::chrono::seconds(30)).ok());
  ASSERT_TRUE(writer->write_all("h\xc3\xa9llo\r", std::chrono::seconds(30)).ok());
  EXPECT_TRUE(writer->flush().ok());
  EXPECT_NE(read_until(*reader, "").find("GOT:h\xc3\xa9llo\r\n"), std::string::npos);
}

TEST_F(PtyTest, ReadersAreIndependentAndEachSeesTheEnd) {
  auto pair = start("echo ONE; exit 0");
  auto a = pair.control.try_clone_reader();
  auto b = pair.control.try_clone_reader();
  ASSERT_TRUE(a.ok() && b.ok());
  // Dropping one reader does not disturb the other.
  *b = PtyReader();
  EXPECT_NE(read_until(*a, "").find("ONE"), std::string::npos);
}

// Releasing the controlling side (with its writer) ends the program and the
// reader's output; a reader stays behind only a bounded while even for a
// program that prints without pause.
TEST_F(PtyTest, ReleasingTheControllingSideEndsTheProgramAndTheOutput) {
  const char* scripts[] = {"echo UP; exec sleep 600", "echo UP; exec yes"};
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    Child child;
    auto pair = start(script, &child);
    const pid_t pid = child.pid();
    child.release();  // reaped once it ends
    auto writer = pair.control.take_writer();
    auto reader = pair.control.try_clone_reader();
    ASSERT_TRUE(writer.ok() && reader.ok());
    read_until(*reader, "UP");

    std::thread closer([&] {
      pair.control = PtyControlSide();
      *writer = PtyWriter();
    });
    read_until(*reader, "");  // returns at the end of the output
    closer.join();
    EXPECT_TRUE(gone(pid)) << "the program still runs or was left a zombie";
  }
}

// Output already printed when the controlling side goes is still handed out.
TEST_F(PtyTest, ReaderHandsOutWaitingOutputAfterTheClose) {
  auto pair = start("echo BEFORE; : > printed; exec sleep 600");
  auto reader = pair.control.try_clone_reader();
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(root_ / "printed"); }));
  pair.control = PtyControlSide();
  EXPECT_EQ(read_until(*reader, ""), "BEFORE\r\n");
}

TEST_F(PtyTest, WriteToAProgramThatTakesNoInputIsBounded) {
  // The program takes nothing until the file GO exists, then reads all.
  auto pair = start("stty raw -echo; echo UP; while [ ! -e GO ]; do sleep 0.05; done; exec cat >/dev/null");
  auto writer = pair.control.take_writer();
  auto reader = pair.control.try_clone_reader();
  ASSERT_TRUE(writer.ok() && reader.ok());
  read_until(*reader, "UP");

  const std::string big(1 << 20, 'x');
  Status first = writer->write_all(big, std::chrono::milliseconds(200));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().rfind("the session program is not taking input: ", 0), 0u) << first.error();
  EXPECT_NE(first.error().find(" of 1048576 bytes written"), std::string::npos) << first.error();

  // While the terminal still takes nothing, a further write fails at once
  // instead of waiting out its (here very long) limit.
  Status second = writer->write_all("y", std::chrono::hours(1));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "the session program is not taking input: 0 of 1 bytes written");

  // Once the program reads again, writes go through (the first may still
  // find the terminal full before the program starts reading).
  std::ofstream(root_ / "GO") << "";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Status resumed = writer->write_all(big, std::chrono::minutes(5));
  while (!resumed.ok() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    resumed = writer->write_all(big, std::chrono::minutes(5));
  }
  EXPECT_TRUE(resumed.ok()) << resumed.error();
}

// The limit is on a wait without progress, not on the whole write: a
// program that reads slowly but steadily takes a text that needs many times
// the limit, and a write from the middle of a text counts the whole text.
TEST_F(PtyTest, WriteToAProgramThatReadsSlowlyTakesAsLongAsItNeeds) {
  // One read of at most 4 KiB every 20 ms or so: 512 KiB take well over 2 s.
  auto pair = start(
      "stty raw -echo; echo UP; "
      "while dd bs=4096 count=1 of=/dev/null 2>/dev/null; do sleep 0.02; done");
  auto writer = pair.control.take_writer();
  auto reader = pair.control.try_clone_reader();
  ASSERT_TRUE(writer.ok() && reader.ok());
  read_until(*reader, "UP");

  const std::string text(512 * 1024, 'x');
  auto now = writer->write_now(text);
  ASSERT_TRUE(now.ok()) << now.error();
  ASSERT_LT(*now, text.size()) << "the terminal took everything at once: nothing waited";
  const auto start = std::chrono::steady_clock::now();
  Status st = writer->write_all(text, std::chrono::milliseconds(300), *now);
  EXPECT_TRUE(st.ok()) << st.error();
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600))
      << "the program read faster than expected: the limit was never at stake";
}

// A write that waits for room stops once the controlling side is released,
// so the terminal can close and its program end.
TEST_F(PtyTest, WriteWaitingForRoomStopsWhenTheTerminalCloses) {
  Child child;
  auto pair = start("stty raw -echo; echo UP; exec sleep 600", &child);
  const pid_t pid = child.pid();
  child.release();
  auto writer = pair.control.take_writer();
  auto reader = pair.control.try_clone_reader();
  ASSERT_TRUE(writer.ok() && reader.ok());
  read_until(*reader, "UP");

  const std::string big(1 << 20, 'x');
  Status st;
  std::atomic<bool> returned{false};
  std::thread write([&] {
    st = writer->write_all(big, std::chrono::hours(1));
    returned = true;
  });
  pair.control = PtyControlSide();
  const bool in_time = testing::eventually([&] { return returned.load(); });
  write.join();
  ASSERT_TRUE(in_time) << "the write went on waiting after the terminal was closed";
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Input/output error (os error 5)");
  read_until(*reader, "");
  *writer = PtyWriter();
  EXPECT_TRUE(gone(pid)) << "the program still runs or was left a zombie";
}

TEST_F(PtyTest, StartFailuresNameProgramFolderAndOsError) {
  write_file(root_ / "garbage", "\x01\x02\x03\x04 not a program\n", fs::perms::owner_all);
  auto pair = open_pty(PtySize{24, 120, 0, 0});
  ASSERT_TRUE(pair.ok());
  const std::string garbage = (root_ / "garbage").string();
  auto r = pair->program.spawn(PtyCommand{garbage, {}, root_.string()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "spawn `" + garbage + "` in cwd `" + root_.string() +
                           "` failed: Exec format error (os error 8)");

  write_file(root_ / "badinterp", "#!/nonexistent/interpreter\n", fs::perms::owner_all);
  const std::string badinterp = (root_ / "badinterp").string();
  r = pair->program.spawn(PtyCommand{badinterp, {}, root_.string()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "spawn `" + badinterp + "` in cwd `" + root_.string() +
                           "` failed: No such file or directory (os error 2)");
}

TEST_F(PtyTest, WorkingFolderRule) {
  const fs::path work = root_ / "work", home = root_ / "home";
  fs::create_directories(work);
  fs::create_directories(home);
  write_file(root_ / "file", "x", fs::perms::owner_read);
  const std::string missing = (root_ / "missing").string();
  const std::string file = (root_ / "file").string();

  struct Case {
    std::string requested;
    const char* home;
    std::optional<std::string> folder;
  } cases[] = {
      {work.string(), home.c_str(), work.string()},
      {missing, home.c_str(), home.string()},
      {file, home.c_str(), home.string()},
      {"", home.c_str(), home.string()},
      {"", nullptr, std::nullopt},
      {missing, missing.c_str(), std::nullopt},
      {"", file.c_str(), std::nullopt},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(pty_working_folder(k.requested, k.home), k.folder) << k.requested << " / " << (k.home ? k.home : "-");
  }
  const fs::path old = fs::current_path();
  fs::current_path(root_);
  EXPECT_EQ(pty_working_folder("work", nullptr), (root_ / "work").string());
  fs::current_path(old);
}

}  // namespace
}  // namespace qm
