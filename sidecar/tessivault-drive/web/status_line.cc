#include "sidecar/tessivault-drive/web/status_line.h"

#include <cstdio>

#include "common/lossy_utf8.h"

namespace tessivault {

std::string quote_text(std::string_view text) {
  std::string valid = qm::lossy_utf8(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out.push_back('"');
  for (char c : valid) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string status_line(const Config& config) {
  return "{\"status\":\"running\",\"mount\":" + quote_text(config.mount_point) +
         ",\"local\":" + quote_text(config.local_folder) +
         ",\"configured\":" + (config.is_configured() ? "true" : "false") + "}";
}

}  // namespace tessivault
