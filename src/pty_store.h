// PtyStore: the terminal sessions by session id.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace qm {

// One terminal session.
struct PtySession {};

// Lock order: `mu` is never held together with DriveState's or
// OllamaState's mutex.
struct PtyStore {
  std::mutex mu;  // guards sessions
  std::map<std::string, PtySession> sessions;
};

}  // namespace qm
