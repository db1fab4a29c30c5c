#include "src/models.h"

namespace qm {

CommandResult ollama_list(const AppHandle&) { return not_implemented(); }
CommandResult ollama_delete(const AppHandle&, const std::string&) { return not_implemented(); }

}  // namespace qm
