// Debian's chromium, headless, driven over the DevTools protocol through
// its debugging pipe (descriptors 3 and 4 of the browser; messages are JSON
// texts ended by a NUL byte). One page target; every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tessivault::testing {

class HeadlessChromium {
 public:
  // Starts /usr/bin/chromium with a fresh profile under `work_dir` (its
  // output goes to work_dir/chromium.log) and opens one page.
  static qm::Result<std::unique_ptr<HeadlessChromium>> start(const std::string& work_dir);
  // Closes the browser and ends its whole process group.
  ~HeadlessChromium();

  // Sends a command (to the page when `to_page`) and waits for its reply;
  // the reply's "result", or its error.
  qm::Result<nlohmann::json> call(const std::string& method, nlohmann::json params,
                                  bool to_page = true);

  // Evaluates `expression` in the page; its value (JSON-serialisable), or
  // the exception's text.
  qm::Result<nlohmann::json> eval(const std::string& expression);

  // Polls `expression` until it evaluates to true (errors, e.g. during a
  // navigation, count as not yet); false after `timeout`.
  bool wait_for(const std::string& expression,
               std::chrono::seconds timeout = std::chrono::seconds(30));

 private:
  HeadlessChromium() = default;
  // Reads one message, waiting until `deadline`.
  std::optional<nlohmann::json> read(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::string buffer_;
  std::string session_;
  int next_id_ = 1;
};

}  // namespace tessivault::testing
