#include "src/gpu.h"

namespace qm {

CommandResult detect_gpu(const AppHandle&) { return not_implemented(); }
CommandResult ollama_install_gpu_libs(const AppHandle&) { return not_implemented(); }
CommandResult ollama_gpu_libs_installed(const AppHandle&) { return not_implemented(); }

}  // namespace qm
