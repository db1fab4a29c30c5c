/*
 * Implements the request handlers of the setup wizard and the management API. Each handler reads
 * the configuration afresh through load_config. handle_save and handle_pin change it only inside
 * an update_config callback that edits the loaded Config. handle_save ends the wizard by giving
 * its DoneSignal after a delay. handle_quit ends the process with a delayed _exit from a
 * background task. In both cases the delay lets the reply go out first.
 */
#include "sidecar/tessivault-drive/web/http_handlers.h"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "sidecar/tessivault-drive/background_task.h"
#include "sidecar/tessivault-drive/config/config.h"
#include "sidecar/tessivault-drive/web/form_values.h"
#include "sidecar/tessivault-drive/web/http_reply.h"
#include "sidecar/tessivault-drive/web/setup_page.h"
#include "sidecar/tessivault-drive/web/status_line.h"

namespace tessivault {
namespace {

constexpr std::chrono::milliseconds kDoneDelay{500};
constexpr std::chrono::milliseconds kQuitDelay{200};
constexpr char kOkBody[] = "{\"ok\":true}";

// Ends the process with `code` after `delay`, from a background task: no
// destructors, no unmount, nothing waited for (the kernel tears the mount
// down; "auto_unmount" removes it). Buffered output is written first.
void exit_process_after(std::chrono::milliseconds delay, int code) {
  // Running on its own thread lets the handler return, so its reply is sent while this thread
  // sleeps.
  run_on_own_thread("the delayed exit", [delay, code] {
    std::this_thread::sleep_for(delay);
    // _exit does not flush stdio buffers itself.
    std::fflush(nullptr);
    ::_exit(code);
  });
}

}  // namespace

void handle_setup_page(const httplib::Request&, httplib::Response& res) {
  auto config = load_config();
  // The load error's text goes to the client unchanged.
  if (!config.ok()) return reply_error(res, 500, config.error());
  auto page = render_setup_page(*config);
  if (!page.ok()) return reply_error(res, 500, "template error");
  res.status = 200;
  res.set_content(*page, "text/html; charset=utf-8");
}

void handle_save(DoneSignal& done, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return reply_error(res, 405, "method not allowed");
  Form form(req);
  if (!form.ok()) return reply_error(res, 400, "bad form");
  // loaded is set only when update_config ran the callback. A failure without that is answered
  // with the plain error text; a failure after it gets the "failed to save config" prefix.
  bool loaded = false;
  qm::Status saved = update_config([&](Config& config) {
    loaded = true;
    auto take = [&](const char* name, std::string& field) {
      std::string value = form.value(name);
      // An empty value leaves the stored field as it is. A form that fills only mount_point
      // therefore changes only the mount point.
      if (!value.empty()) field = std::move(value);
    };
    take("token", config.token);
    take("local_folder", config.local_folder);
    take("mount_point", config.mount_point);
    take("api_url", config.api_url);
    return qm::Status::Ok();
  });
  if (!saved.ok()) {
    if (!loaded) return reply_error(res, 500, saved.error());
    return reply_error(res, 500, "failed to save config: " + saved.error());
  }
  res.status = 200;
  res.set_content(std::string(kSuccessPage), "text/html");
  // Later, so the page is delivered before the wizard's server closes.
  done.give_after(kDoneDelay);
}

void handle_status(const httplib::Request&, httplib::Response& res) {
  auto config = load_config();
  if (!config.ok()) return reply_error(res, 500, config.error());
  res.status = 200;
  res.set_content(status_line(*config), "application/json");
}

void handle_quit(const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  res.set_content(kOkBody, "text/plain; charset=utf-8");
  // The reply is set first; the exit follows kQuitDelay (200 ms) later on another thread.
  exit_process_after(kQuitDelay, 0);
}

void handle_pin(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return reply_error(res, 405, "method not allowed");
  Form form(req);  // a malformed form is read as far as it goes
  std::string path = form.value("path");
  std::string action = form.value("action");
  // This check comes before update_config, so an empty path is refused even when the configuration
  // cannot load.
  if (path.empty()) return reply_error(res, 400, "path required");
  bool bad_action = false;
  qm::Status saved = update_config([&](Config& config) {
    auto& pinned = config.pinned;
    if (action == "pin") {
      // Pinning a path twice keeps one entry.
      if (std::find(pinned.begin(), pinned.end(), path) == pinned.end()) pinned.push_back(path);
    } else if (action == "unpin") {
      // Erase-remove drops every equal entry. Unpinning a path that is not pinned is not an error.
      pinned.erase(std::remove(pinned.begin(), pinned.end(), path), pinned.end());
    } else {
      // bad_action separates this 400 from load and save failures, because the returned error
      // alone is also just a failing Status.
      bad_action = true;
      return qm::Status(qm::Err("action must be pin or unpin"));
    }
    return qm::Status::Ok();
  });
  // This is checked before saved, since saved also fails for a bad action.
  if (bad_action) return reply_error(res, 400, "action must be pin or unpin");
  if (!saved.ok()) return reply_error(res, 500, saved.error());
  res.status = 200;
  res.set_content(kOkBody, "application/json");
}

}  // namespace tessivault
