#include "src/settings.h"

namespace qm {

std::optional<std::string> read_ollama_models_path(const AppHandle&) { return std::nullopt; }

CommandResult ollama_get_models_path(const AppHandle&) { return not_implemented(); }
CommandResult ollama_set_models_path(const AppHandle&, const std::optional<std::string>&) {
  return not_implemented();
}
CommandResult get_dev_config(const AppHandle&) { return not_implemented(); }
CommandResult set_dev_config(const AppHandle&, const DevConfig&) { return not_implemented(); }

}  // namespace qm
