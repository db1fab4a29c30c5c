// Native dialogs: the system folder chooser (a GTK file chooser in folder
// mode).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "framework/plugin.h"

namespace qm {

// Runs a function on the GTK main thread.
using MainThreadPoster = std::function<void(std::function<void()>)>;

class DialogPlugin : public Plugin {
 public:
  std::string name() const override { return "dialog"; }

  // Opens the folder chooser on the main thread with nothing set on it (no
  // title, starting folder, file name or filter) and blocks the caller until
  // the user closes it. The chosen folder's full path as lossy UTF-8, or
  // nothing when the user cancels (or when there is no display to show the
  // chooser on). Call from a worker, never from the main thread, which it
  // waits for.
  std::optional<std::string> pick_folder(const AppHandle& app) const;
};

// pick_folder over any way of reaching the GTK main thread: `post` runs a
// function there. The same contract and the same thread rule.
std::optional<std::string> pick_folder_via(const MainThreadPoster& post);

}  // namespace qm
