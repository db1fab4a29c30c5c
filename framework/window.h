// A native window hosting a web view.
#pragma once

#include <string>

#include "common/result.h"

namespace qm {

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Loads `url` in the web view; fails only when `url` is not a valid
  // address. Does not wait for the page. Call on the main thread.
  virtual Status navigate(const std::string& url) = 0;
  // The address of the page currently shown. Call on the main thread.
  virtual std::string url() const = 0;
};

}  // namespace qm
