/*
 * Fills an httplib response with an error status and plain text.
 */
#include "sidecar/tessivault-drive/web/http_reply.h"

#include <httplib.h>

#include <string>

namespace tessivault {

void reply_error(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  // Browsers must not sniff the text as HTML.
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

}  // namespace tessivault
