#include "src/model_server.h"

namespace qm {

void startup_model_server(const AppHandle&) {}

CommandResult ollama_start(const AppHandle&) { return not_implemented(); }
CommandResult ollama_stop(const AppHandle&) { return not_implemented(); }
CommandResult ollama_status(const AppHandle&) { return not_implemented(); }
CommandResult ollama_clean_data(const AppHandle&) { return not_implemented(); }

}  // namespace qm
