// What the application needs from its windowing side: the GTK shell in the
// program, a headless one in tests.
#pragma once

#include <functional>
#include <string>

#include "common/json.h"

namespace qm {

class Window;
struct Invoke;

class Shell {
 public:
  virtual ~Shell() = default;
  // Runs `fn` on the main (event-loop) thread, after the functions posted
  // before it. Safe from any thread.
  virtual void post_to_main(std::function<void()> fn) = 0;
  // Delivers an event to the application page. Called on the main thread,
  // in emit order. Calls `done` once, on the main thread, when the page has
  // run its listeners or the event was dropped (possibly before returning).
  virtual void deliver_event(const std::string& name, Json payload, std::function<void()> done) = 0;
  // The window with `label`, or nullptr.
  virtual Window* window(const std::string& label) = 0;
  // Runs the event loop until the last window closes.
  virtual void run_loop() = 0;
};

}  // namespace qm
