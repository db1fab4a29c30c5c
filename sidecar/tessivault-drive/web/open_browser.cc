/*
 * Launches xdg-open on a URL without waiting for or tracking the child.
 */
#include "sidecar/tessivault-drive/web/open_browser.h"

#include "common/process.h"

namespace tessivault {

void openBrowser(const std::string& url) {
  auto child = qm::spawn_process("xdg-open", {url});
  if (child.ok()) child->release();
}

}  // namespace tessivault
