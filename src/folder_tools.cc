#include "src/folder_tools.h"

namespace qm {

CommandResult pick_workspace_folder(const AppHandle&) { return not_implemented(); }
CommandResult list_dir(const AppHandle&, const std::string&) { return not_implemented(); }

}  // namespace qm
