// The management status reply of the loopback servers.
#pragma once

#include <string>
#include <string_view>

#include "sidecar/tessivault-drive/config/config.h"

namespace tessivault {

// `text` in double quotes with backslash escapes: a double quote or a
// backslash gets a backslash before it, control characters become JSON
// escapes (\b \f \n \r \t, else \u00XX), invalid UTF-8 becomes U+FFFD; other
// characters stay as they are. The result is always a valid JSON string.
std::string quote_text(std::string_view text);

// {"status":"running","mount":<mount point>,"local":<local folder>,
// "configured":<true|false>} with both texts quoted by quote_text; no line
// break after it.
std::string status_line(const Config& config);

}  // namespace tessivault
