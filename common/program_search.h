// Finding a program that the system starts by its bare name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The folders searched when PATH is not set at all.
inline constexpr std::string_view kDefaultProgramPath = "/usr/local/bin:/usr/bin:/bin";

// The program search that every start by name uses, as the system's own
// (execvp) searches: the ":"-separated folders of `path_list` (the PATH value;
// kDefaultProgramPath when PATH is unset) are tried in order, and the first
// regular file named `name` that this process may execute is the program,
// given as an absolute path (a relative folder is taken against the current
// folder). Anything else of that name (a folder, a file without execute
// permission) does not end the search. Empty entries are skipped, so the
// current folder is searched only when PATH names it. Nothing when no folder
// holds the program: the caller fails as for a missing file (ENOENT).
// `name` must hold no "/" (such a name is a path, not searched for).
std::optional<std::string> find_program_in_path(std::string_view name, std::optional<std::string_view> path_list);

}  // namespace qm
