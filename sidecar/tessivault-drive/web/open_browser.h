// Opening a page in the user's default browser.
#pragma once

#include <string>

namespace tessivault {

// Starts "xdg-open" with `url` as its one argument (no shell) and does not
// wait for it; a failure to start is ignored.
void openBrowser(const std::string& url);

}  // namespace tessivault
