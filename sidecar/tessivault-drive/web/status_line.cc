/*
 * Builds the management status reply as JSON text by hand, passing each configured path through
 * quote_text so the line stays valid JSON whatever bytes the paths hold.
 */
#include "sidecar/tessivault-drive/web/status_line.h"

#include "common/json.h"
#include "common/lossy_utf8.h"

namespace tessivault {

std::string quote_text(std::string_view text) {
  // Made valid first, so the dump only escapes.
  return qm::Json(qm::lossy_utf8(text)).dump();
}

std::string status_line(const Config& config) {
  return "{\"status\":\"running\",\"mount\":" + quote_text(config.mount_point) +
         ",\"local\":" + quote_text(config.local_folder) +
         ",\"configured\":" + (config.is_configured() ? "true" : "false") + "}";
}

}  // namespace tessivault
