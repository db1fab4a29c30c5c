/*
 * Finds a helper program by trying two paths in turn and returning the first that exists: first
 * beside the running executable, then under the build tree's binaries folder with a target-triple
 * suffix. The executable's path comes from the folder in the environment variable named by the
 * build constants, when that is set and nonempty; otherwise it is read from /proc/self/exe.
 */
#include "src/resolver.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/file_exists.h"
#include "common/os_error.h"
#include "src/build_constants.h"

namespace qm {
namespace {

constexpr const char* kExeSuffix = "";  // ".exe" on Windows
constexpr const char* kBuildTriple = "-x86_64-unknown-linux-gnu";

// Both the variable's name and its value must be nonempty. If /proc/self/exe cannot be read, the
// OS error is returned.
Result<std::string> current_exe_path() {
  const BuildConstants& bc = build_constants();
  if (bc.test_exe_dir_env && *bc.test_exe_dir_env) {
    if (const char* dir = std::getenv(bc.test_exe_dir_env); dir && *dir) {
      return (std::filesystem::path(dir) / "quillmere").string();
    }
  }
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return os_error(ec.value());
  return p.string();
}

}  // namespace

Result<std::string> resolve_sidecar_path_in(const std::string& name, const std::string& exe_path,
                                            const std::string& build_tree) {
  const std::filesystem::path exe(exe_path);
  // A bare file name has no parent folder to look beside.
  if (!exe.has_parent_path()) return Err("cannot resolve exe directory");
  const std::string beside = (exe.parent_path() / (name + kExeSuffix)).string();
  const std::string in_tree =
      (std::filesystem::path(build_tree) / "binaries" / (name + kBuildTriple + kExeSuffix)).string();
  // This candidate is checked first, so a program beside the executable wins over the build tree.
  if (exists_following_links(beside)) return beside;
  if (exists_following_links(in_tree)) return in_tree;
  return Err(name + " binary not found \xE2\x80\x94 run sidecar/" + name + "/build.sh first");
}

Result<std::string> resolve_sidecar_path(const std::string& name) {
  auto exe = current_exe_path();
  if (!exe.ok()) return exe;
  return resolve_sidecar_path_in(name, *exe, build_constants().build_tree);
}

}  // namespace qm
