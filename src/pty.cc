#include "src/pty.h"

namespace qm {

CommandResult pty_create(const AppHandle&, PtyStore&, const std::string&, const std::string&) {
  return not_implemented();
}
CommandResult pty_write(const AppHandle&, PtyStore&, const std::string&, const std::string&) {
  return not_implemented();
}
CommandResult pty_resize(PtyStore&, const std::string&, uint16_t, uint16_t) { return not_implemented(); }
CommandResult pty_kill(PtyStore&, const std::string&) { return not_implemented(); }

}  // namespace qm
