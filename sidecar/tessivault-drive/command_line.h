// The drive program's command line: the flags and the choice of mode.
#pragma once

#include <string>
#include <vector>

namespace tessivault {

// Parses `args` (without the program name) and runs the chosen mode:
// config-path first, then setup, then standalone, else sidecar. Returns the
// exit status: 2 for a command line that does not parse (the error and the
// flag list on standard error), 0 after "-h"/"-help" (the list), else the
// mode's own status. `program` names the program in the flag list.
int run_drive(const std::string& program, const std::vector<std::string>& args);

}  // namespace tessivault
