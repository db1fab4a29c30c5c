// GPU detection and the model server's GPU libraries.
//
// None of this touches a managed state or the settings store, and the
// running model server is neither stopped nor told.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "common/json.h"
#include "src/command_result.h"

namespace qm {

// An NVIDIA GPU as `nvidia-smi` names it. JSON: {"name", "driver"}.
struct GpuInfo {
  std::string name;
  std::string driver;
  Json to_json() const;
};

// The payload of "ollama_gpu_progress". JSON: {"status", "downloaded_mb",
// "total_mb"}; `total_mb` is always 2000, the real size is never asked for.
struct GpuLibsProgress {
  std::string status;
  uint64_t downloaded_mb = 0;
  uint64_t total_mb = 2000;
  Json to_json() const;
};

// The GpuInfo in the whole output of `nvidia-smi` (raw bytes, decoded
// lossily): the trimmed output split at its first comma, both sides trimmed
// of Unicode white space (so with several GPUs `driver` holds the rest of the
// output). Nothing when the output has no comma.
std::optional<GpuInfo> parse_gpu_info(std::string_view raw_output);

// Runs `nvidia-smi --query-gpu=name,driver_version --format=csv,noheader` to
// completion (no time limit) and answers its GpuInfo, or null when it cannot
// be started, exits with a code other than 0 or prints no comma.
CommandResult detect_gpu(const AppHandle& app);

// True when "cuda_v12" or "cuda_v13" exists (links followed) in the folder
// "lib/ollama" beside the resolved "ollama" program; false on any failure.
CommandResult ollama_gpu_libs_installed(const AppHandle& app);

// Resolves "ollama", then starts gpu_libs_installer on a detached thread and
// answers null without waiting. Errors (no event is sent then): the
// resolver's text, or "cannot resolve ollama directory".
CommandResult ollama_install_gpu_libs(const AppHandle& app);

// The address of the GPU-library release archive: the build's release host
// and the fixed release path.
std::string gpu_archive_url();

// The size of the file at `path` in whole megabytes of 1,000,000 bytes,
// rounded down and never clamped; 0 when it cannot be read.
uint64_t file_size_mb(const std::filesystem::path& path);

// One installation, reporting only through "ollama_gpu_progress" events:
// "downloading" 0; `archive` is made anew (a file of this user's there is
// replaced; a link, a folder or another user's file there ends the
// installation with "error:" and the reason, nothing downloaded); `curl`
// downloads the archive URL into it through its standard output, polled at
// once and then every 500 ms with a "downloading" event of the file's size;
// "error:curl failed" when it exits with a code other than 0; otherwise
// "extracting" 2000, the extraction into `ollama_dir`/lib/ollama, the archive
// deleted whatever the outcome, then "done" 2000 or "error:" and the trimmed
// failure message. Every installation ends with exactly one "done" or
// "error:..." event. Takes no lock, touches no managed state, never
// terminates `curl`; blocks for the whole installation.
void gpu_libs_installer(AppHandle app, std::filesystem::path archive, std::filesystem::path ollama_dir);

}  // namespace qm
