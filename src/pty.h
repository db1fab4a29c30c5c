// Terminal sessions: the `claude` program in pseudo terminals, output as
// "pty_output_<id>" events, input from the page.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/app.h"
#include "src/command_result.h"
#include "src/pty_store.h"

namespace qm {

// How long a pty_write waits for a session program that takes no byte of
// its input at all before it fails. A program that keeps reading takes a
// text of any length, however slowly.
inline constexpr std::chrono::milliseconds kPtyInputWaitLimit{2000};

// How many bytes of one session's output may wait for the page (queued or
// with the page) before its reader stops reading: the bound on what a
// program that prints faster than the page takes its output piles up.
inline constexpr size_t kPtyOutputPending = size_t{1} << 20;

// Opens a 24 x 120 pseudo terminal, starts `claude` in it (working folder
// `workspace_path`, else $HOME, else ours), stores the session under
// `session_id` (replacing and so ending a session of the same id) and starts
// its output reader thread, which sends "pty_output_<id>" with the output
// (each read decoded on its own; reads that wait for the page together are
// joined into one event) and then one "pty_exit_<id>" with null. Null, or the facility's
// error text with nothing stored, no event and no thread.
CommandResult pty_create(const AppHandle& app, PtyStore& store, const std::string& session_id,
                         const std::string& workspace_path);

// Writes all bytes of `data` to the session's input after the session's
// earlier writes, then calls `answer` once: null (at once for an id that is
// not stored), or the write failure's display text (a program that takes no
// byte for kPtyInputWaitLimit; a session killed or replaced meanwhile); the
// session stays stored either way. The store is locked only to find the
// session: a write that waits for the program goes on from a thread of its
// own and answers from there (PtyInput), so this returns without waiting.
void pty_write(const AppHandle& app, PtyStore& store, const std::string& session_id, std::string data,
               PtyInput::Answer answer);

// Accepts a size and changes nothing: sessions keep 24 x 120. Always null.
CommandResult pty_resize(PtyStore& store, const std::string& session_id, uint16_t rows, uint16_t cols);

// Removes the session and closes its pseudo terminal under the store's lock,
// which ends its program; its reader then sends the remaining output and
// "pty_exit_<id>". Always null.
CommandResult pty_kill(PtyStore& store, const std::string& session_id);

}  // namespace qm
