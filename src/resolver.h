// Finds a program that the application starts from its own folder
// ("ollama", "tessivault-drive").
#pragma once

#include <string>

#include "common/result.h"

namespace qm {

// The program's full path: `<folder of the running executable>/<name>` when
// anything exists there (a folder too, links followed), else
// `<build tree>/binaries/<name>-x86_64-unknown-linux-gnu`. Nothing is cached:
// every call looks again. Errors: the OS error's display text when the
// executable's path cannot be read, "cannot resolve exe directory", or
// "<name> binary not found — run sidecar/<name>/build.sh first".
Result<std::string> resolve_sidecar_path(const std::string& name);

// The same rule over given folders (the running executable's path and the
// build tree), for callers that already know them.
Result<std::string> resolve_sidecar_path_in(const std::string& name, const std::string& exe_path,
                                            const std::string& build_tree);

}  // namespace qm
