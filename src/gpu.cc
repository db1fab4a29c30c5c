#include "src/gpu.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/file_exists.h"
#include "common/lossy_utf8.h"
#include "common/os_error.h"
#include "common/process.h"
#include "common/unicode_space.h"
#include "common/unique_fd.h"
#include "framework/folders.h"
#include "src/build_constants.h"
#include "src/gpu_archive.h"
#include "src/resolver.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgressEvent = "ollama_gpu_progress";
constexpr const char* kArchiveUrlPath = "/ollama/ollama/releases/download/v0.21.0/ollama-linux-amd64.tgz";
// Kept under the Windows product's name, which is part of its interface.
constexpr const char* kArchiveFileName = "ollama-gpu-libs.zip";
constexpr uint64_t kTotalMb = 2000;
constexpr auto kPollInterval = std::chrono::milliseconds(500);

fs::path gpu_lib_dir(const fs::path& ollama_dir) { return ollama_dir / "lib" / "ollama"; }

// The folder that holds the resolved "ollama" program.
Result<fs::path> ollama_dir() {
  QM_ASSIGN_OR_RETURN(auto program, resolve_sidecar_path("ollama"));
  fs::path dir = fs::path(program).parent_path();
  if (dir.empty()) return Err("cannot resolve ollama directory");
  return dir;
}

void report(const AppHandle& app, std::string status, uint64_t downloaded_mb) {
  (void)app.emit(kProgressEvent, GpuLibsProgress{std::move(status), downloaded_mb, kTotalMb}.to_json());
}

void report_gpu_libs_done(const AppHandle& app) { report(app, "done", kTotalMb); }

void report_error(const AppHandle& app, std::string_view message) {
  report(app, "error:" + std::string(trim_unicode(lossy_utf8(message))), 0);
}

// Creates the file the archive is downloaded into. The temporary folder may
// be shared with other users, so nothing they placed at the path is ever
// written through or into: a regular file of this user's (an earlier
// download) is removed first, anything else there (a link, a folder, another
// user's file) fails the installation. The new file is made exclusively,
// never through a link, for this user alone.
Result<UniqueFd> create_archive_file(const fs::path& archive) {
  auto fail = [&](const std::string& why) { return Err(archive.string() + ": " + why); };
  struct stat st;
  if (::lstat(archive.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      return fail("already exists as a link, a folder or another user's file");
    }
    if (::unlink(archive.c_str()) != 0 && errno != ENOENT) return fail(last_os_error_text());
  } else if (errno != ENOENT) {
    return fail(last_os_error_text());
  }
  UniqueFd fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(last_os_error_text());
  return fd;
}

}  // namespace

Json GpuInfo::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["driver"] = driver;
  return j;
}

Json GpuLibsProgress::to_json() const {
  Json j = Json::object();
  j["status"] = status;
  j["downloaded_mb"] = downloaded_mb;
  j["total_mb"] = total_mb;
  return j;
}

std::optional<GpuInfo> parse_gpu_info(std::string_view raw_output) {
  const std::string text = lossy_utf8(raw_output);
  const std::string_view trimmed = trim_unicode(text);
  const size_t comma = trimmed.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  return GpuInfo{std::string(trim_unicode(trimmed.substr(0, comma))),
                 std::string(trim_unicode(trimmed.substr(comma + 1)))};
}

CommandResult detect_gpu(const AppHandle&) {
  auto run = run_process("nvidia-smi", {"--query-gpu=name,driver_version", "--format=csv,noheader"});
  if (!run.ok() || !run->status.success()) return Json(nullptr);
  auto info = parse_gpu_info(run->out);
  if (!info) return Json(nullptr);
  return info->to_json();
}

CommandResult ollama_gpu_libs_installed(const AppHandle&) {
  auto dir = ollama_dir();
  if (!dir.ok()) return Json(false);
  const fs::path libs = gpu_lib_dir(*dir);
  return Json(exists_following_links((libs / "cuda_v12").string()) ||
              exists_following_links((libs / "cuda_v13").string()));
}

CommandResult ollama_install_gpu_libs(const AppHandle& app) {
  auto dir = ollama_dir();
  QM_RETURN_IF_ERROR(dir);
  fs::path archive = temp_dir() / kArchiveFileName;
  // A failure to start the thread is not an answer of this command: the
  // exception ends the task as an unrecoverable error.
  Status started = app.spawn_thread(
      [app, archive = std::move(archive), dir = std::move(*dir)] { gpu_libs_installer(app, archive, dir); });
  if (!started.ok()) throw std::system_error(started.code(), std::generic_category());
  return Json(nullptr);
}

std::string gpu_archive_url() { return std::string(build_constants().release_host) + kArchiveUrlPath; }

uint64_t file_size_mb(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size) / 1'000'000;
}

void gpu_libs_installer(AppHandle app, fs::path archive, fs::path ollama_dir) {
  report(app, "downloading", 0);

  auto file = create_archive_file(archive);
  if (!file.ok()) {
    report_error(app, file.error());
    return;
  }
  // curl writes to its standard output, the file just made: it never opens
  // the path itself, so nothing placed there afterwards is written through.
  SpawnOptions options;
  options.out = Stdio::kFd;
  options.fds[1] = file->get();
  auto started = spawn_process("curl", {"-L", gpu_archive_url(), "-o", "-", "--silent", "--show-error"}, options);
  file->reset();
  if (!started.ok()) {
    report_error(app, started.error());
    return;
  }
  Child curl = std::move(started).value();

  ExitStatus exit;
  for (;;) {
    auto polled = curl.try_wait();
    if (!polled.ok()) {
      report_error(app, polled.error());
      curl.release();  // curl keeps running, unwatched
      return;
    }
    if (polled->has_value()) {
      exit = **polled;
      break;
    }
    report(app, "downloading", file_size_mb(archive));
    std::this_thread::sleep_for(kPollInterval);
  }
  if (!exit.success()) {
    // The partial download stays where curl left it.
    report(app, "error:curl failed", 0);
    return;
  }

  report(app, "extracting", kTotalMb);
  const Status extracted = extract_gpu_libs(archive, gpu_lib_dir(ollama_dir));
  std::error_code ignored;
  fs::remove(archive, ignored);
  if (extracted.ok()) {
    report_gpu_libs_done(app);
  } else {
    report_error(app, extracted.error());
  }
}

}  // namespace qm
