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

// How long one pty_write waits in total for a session program that takes no
// more input. The write holds the store and the thread that delivers page
// calls, so one stalled session must not hold them for ever.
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

// Writes all bytes of `data` to the session's input under the store's lock,
// waiting at most kPtyInputWaitLimit for the program to take them. Null (also
// for an id that is not stored), or the write failure's display text; the
// session stays stored either way.
CommandResult pty_write(const AppHandle& app, PtyStore& store, const std::string& session_id,
                        const std::string& data);

// Accepts a size and changes nothing: sessions keep 24 x 120. Always null.
CommandResult pty_resize(PtyStore& store, const std::string& session_id, uint16_t rows, uint16_t cols);

// Removes the session and closes its pseudo terminal under the store's lock,
// which ends its program; its reader then sends the remaining output and
// "pty_exit_<id>". Always null.
CommandResult pty_kill(PtyStore& store, const std::string& session_id);

}  // namespace qm
