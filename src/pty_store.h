// PtyStore: the terminal sessions by session id.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include <memory>

#include "framework/pty/posix_pty.h"
#include "src/pty_input.h"

namespace qm {

// One terminal session: its input (the input writer and the writes waiting
// for it) and the controlling side of its pseudo terminal. Dropping it
// closes the pseudo terminal, which ends the session program (the terminal
// is released first, which also stops a write under way, then the input,
// which a write under way still holds until it has answered).
struct PtySession {
  std::shared_ptr<PtyInput> input;
  PtyControlSide terminal;
};

// Lock order: `mu` is never held together with any other lock (DriveState's,
// OllamaState's, a session input's). It is held across a pty_write's lookup
// (never across the write itself) and across the release of a removed or
// replaced session.
struct PtyStore {
  std::mutex mu;  // guards sessions
  // Keyed by the session id exactly as the page sent it.
  std::map<std::string, PtySession> sessions;
};

}  // namespace qm
