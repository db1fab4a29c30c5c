// The handlers of the setup wizard and the management API. Each loads
// "config.json" afresh; every change goes through update_config, so a
// request never undoes a change made in between by another request, the
// syncer or another process.
#pragma once

#include "sidecar/tessivault-drive/web/done_signal.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tessivault {

// The setup page rendered with the configuration's local folder, mount
// point and API URL (500 with the load error's text; 500 "template error").
void handle_setup_page(const httplib::Request& req, httplib::Response& res);

// POST only (405 "method not allowed"); a malformed form is 400 "bad form".
// A non-empty "token", "local_folder", "mount_point" or "api_url" replaces
// its field, the others and the pinned list stay. A load failure answers 500
// with its text, a save failure 500 "failed to save config: " + its text.
// Success answers the success page and gives `done` 500 ms later, once.
void handle_save(DoneSignal& done, const httplib::Request& req, httplib::Response& res);

// The status line (500 with the load error's text). Any method.
void handle_status(const httplib::Request& req, httplib::Response& res);

// Answers {"ok":true} and ends the process with status 0 about 200 ms later,
// without unmounting, saving or waiting for transfers. Any method.
void handle_quit(const httplib::Request& req, httplib::Response& res);

// POST only (405). "path" (400 "path required" when empty, before anything
// else) is pinned (appended unless present) or unpinned (every equal element
// removed) by "action"; another action is 400 "action must be pin or unpin"
// once the configuration has loaded. Load and save failures answer 500 with
// their text; success {"ok":true}.
void handle_pin(const httplib::Request& req, httplib::Response& res);

}  // namespace tessivault
