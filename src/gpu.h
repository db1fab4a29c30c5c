// GPU detection and the model server's GPU libraries.
#pragma once

#include "framework/app.h"
#include "src/command_result.h"

namespace qm {

CommandResult detect_gpu(const AppHandle& app);
CommandResult ollama_install_gpu_libs(const AppHandle& app);
CommandResult ollama_gpu_libs_installed(const AppHandle& app);

}  // namespace qm
