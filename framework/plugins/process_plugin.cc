#include "framework/plugins/process_plugin.h"

#include <fstream>
#include <iterator>

#include "common/process.h"

namespace qm {

Result<std::vector<std::string>> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return Err("cannot read /proc/self/cmdline");
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // NUL-terminated items; the first is the program name.
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

void ProcessPlugin::restart(const AppHandle& app) const {
  if (auto args = own_arguments(); args.ok()) {
    // /proc/self/exe is resolved by the new child before exec, so it names
    // the very file this process runs, wherever it lies.
    if (auto child = spawn_process("/proc/self/exe", *args); child.ok()) child->release();
  }
  app.exit(0);
}

}  // namespace qm
