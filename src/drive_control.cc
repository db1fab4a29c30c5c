#include "src/drive_control.h"

namespace qm {

CommandResult drive_mount(const AppHandle&, const std::string&, const std::string&) { return not_implemented(); }
CommandResult drive_unmount(const AppHandle&) { return not_implemented(); }
CommandResult drive_status(const AppHandle&) { return not_implemented(); }

}  // namespace qm
