/*
 * Checks an event name one character at a time, decoding it as UTF-8 with GLib.
 */
#include "framework/event_name.h"

#include <glib.h>

namespace qm {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // Validation must come first because g_utf8_get_char expects well-formed UTF-8; for example, a
  // lone 0xFF byte stops here.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return false;
  const char* p = name.data();
  const char* end = p + name.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char(p);
    const bool ok = g_unichar_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
    p = g_utf8_next_char(p);
  }
  return true;
}

}  // namespace qm
