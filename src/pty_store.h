// PtyStore: the terminal sessions by session id.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "framework/pty/posix_pty.h"

namespace qm {

// One terminal session: its input writer and the controlling side of its
// pseudo terminal. Dropping it closes the pseudo terminal, which ends the
// session program (the terminal is released first, then the writer).
struct PtySession {
  PtyWriter writer;
  PtyControlSide terminal;
};

// Lock order: `mu` is never held together with DriveState's or
// OllamaState's mutex. It is held across a whole pty_write and across the
// release of a removed or replaced session.
struct PtyStore {
  std::mutex mu;  // guards sessions
  // Keyed by the session id exactly as the page sent it.
  std::map<std::string, PtySession> sessions;
};

}  // namespace qm
