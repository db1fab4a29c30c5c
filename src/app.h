// Start-up of the desktop program and the hand-over of its window.
#pragma once

#include "common/result.h"
#include "framework/app.h"

namespace qm {

// Registers the plugins (shell, updater, process, settings store, file
// system, dialogs), the states PtyStore, DriveState and OllamaState (empty),
// the command handler and the start-up hook, in that order.
void configure_app(AppBuilder& builder);

// The start-up hook, once, on the main thread, after window "main" exists
// and before any page call: navigate to the web application, start the
// update loop, start the model server when none answers, start the
// workspace pull. Always answers success.
Status app_setup(const AppHandle& app);

// Everything from the first plugin to the event loop; does not return.
[[noreturn]] void run();

}  // namespace qm
