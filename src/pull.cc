#include "src/pull.h"

namespace qm {

CommandResult ollama_pull(const AppHandle&, const std::string&) { return not_implemented(); }

}  // namespace qm
