// The pseudo-terminal facility: a POSIX pseudo terminal with a program side
// (where a program runs, in a session of its own with the terminal as its
// controlling terminal) and a controlling side (from which one input writer
// and any number of output readers are taken).
//
// Closing: releasing the controlling side closes the pseudo terminal. Readers
// are told at once; each hands out what output is already waiting (a bounded
// amount), lets go of the terminal and then reports the end. A write that
// waits for room is told too and stops. Once the
// controlling side, the writer and every reader have let go, the kernel hangs
// the terminal up, which ends the programs running on it. A program that ends
// by itself also ends the output once the program side is released.
//
// Thread safety: each object is used by one thread at a time; a reader may
// be read, and the writer written, on its own thread while the controlling
// side is released on another.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "common/program_search.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace qm {

struct PtySize {
  uint16_t rows = 24;
  uint16_t cols = 80;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;
};

struct PtyPair;

// Opens a pseudo terminal of `size`. Fails with "failed to open pseudo
// terminal: " followed by the OS error's display text.
Result<PtyPair> open_pty(PtySize size);

// A program to start on the program side.
struct PtyCommand {
  // Looked up in PATH when it holds no "/" (find_program_in_path, the one
  // program search); when no folder holds it, the start fails as for a
  // missing file.
  std::string program;
  std::vector<std::string> args;
  // Requested working folder (see pty_working_folder).
  std::string cwd;
};

// The independent output reader. Blocks in `read` until output is waiting.
class PtyReader {
 public:
  PtyReader() = default;
  PtyReader(PtyReader&&) noexcept = default;
  PtyReader& operator=(PtyReader&&) noexcept = default;

  // Reads up to `len` bytes into `buf`: the count read, 0 at the end of the
  // output (the program side is closed, or the controlling side was released
  // and the waiting output is handed out), or the OS error's display text.
  // After the end every further call answers 0.
  Result<size_t> read(char* buf, size_t len);

 private:
  friend class PtyControlSide;
  void let_go();
  UniqueFd master_;  // own duplicate of the controlling side's descriptor
  UniqueFd closed_;  // end-of-file once the controlling side is released
  bool closing_ = false;
  int drain_left_ = 0;
};

// The input writer: bytes written reach the session program's input.
class PtyWriter {
 public:
  PtyWriter() = default;
  PtyWriter(PtyWriter&&) noexcept = default;
  PtyWriter& operator=(PtyWriter&&) noexcept = default;

  // Writes as much of `data` from offset `from` on as the terminal takes
  // now, without waiting: the offset reached (`from` when the terminal is
  // full), or the OS failure's display text.
  Result<size_t> write_now(std::string_view data, size_t from = 0);

  // Writes all of `data` from offset `from` on, in order, for as long as the
  // program keeps taking it, however long that is. A program that takes no
  // byte for `limit` makes this fail with a text saying how many bytes of
  // `data` went in; while the terminal then still takes nothing, later
  // writes fail at once with the same kind of text instead of waiting again.
  // Once the controlling side is released the write stops with the text of
  // a write to a closed terminal. An OS failure answers its display text; a
  // write that accepts no bytes answers "failed to write whole buffer".
  // Nothing left to write always succeeds.
  Status write_all(std::string_view data, std::chrono::milliseconds limit, size_t from = 0);

  // Input is never buffered here: always succeeds.
  Status flush() { return Status::Ok(); }

 private:
  friend class PtyControlSide;
  bool writable_now() const;
  UniqueFd master_;
  UniqueFd closed_;       // end-of-file once the controlling side is released
  bool stalled_ = false;  // the last write ran out of time
};

// The program side: where programs are started.
class PtyProgramSide {
 public:
  PtyProgramSide() = default;
  PtyProgramSide(PtyProgramSide&&) noexcept = default;
  PtyProgramSide& operator=(PtyProgramSide&&) noexcept = default;

  // Starts `command` on this terminal: a new session whose controlling
  // terminal and standard streams are the terminal, in the folder chosen by
  // pty_working_folder, with this process's environment. The child is only
  // ever released (dropping it never stops the program, which is reaped once
  // it ends). Fails with "spawn `<program>` in cwd `<folder>` failed: " and
  // the OS error's display text, also when the program cannot be executed,
  // or with "<what> holds a NUL byte" when the requested folder or another
  // text of the start holds one (the folder is then shown as requested).
  Result<Child> spawn(const PtyCommand& command) const;

 private:
  friend Result<PtyPair> open_pty(PtySize size);
  UniqueFd slave_;
  std::string path_;  // the terminal device, e.g. "/dev/pts/3"
};

// The controlling side: keeps the pseudo terminal open until released.
class PtyControlSide {
 public:
  PtyControlSide() = default;
  PtyControlSide(PtyControlSide&&) noexcept = default;
  PtyControlSide& operator=(PtyControlSide&&) noexcept = default;

  // The input writer; works once, then fails with "writer already taken".
  Result<PtyWriter> take_writer();

  // A new, independent output reader, or the OS error's display text.
  Result<PtyReader> try_clone_reader() const;

 private:
  friend Result<PtyPair> open_pty(PtySize size);
  UniqueFd master_;
  UniqueFd closed_write_;  // readers and the writer see end-of-file once this is closed
  UniqueFd closed_read_;   // duplicated into each reader and the writer
  bool writer_taken_ = false;
};

struct PtyPair {
  PtyProgramSide program;
  PtyControlSide control;
};

// The working folder of a session program: `requested` when it names an
// existing folder, else `home` when that does, else nothing (the program
// starts in this process's current folder). A relative folder is made
// absolute against the current folder.
std::optional<std::string> pty_working_folder(const std::string& requested, const char* home);

}  // namespace qm
