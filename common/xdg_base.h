// The XDG base folders of the current user.
#pragma once

#include <optional>
#include <string>

namespace qm {

// Which values of the XDG variable (and of HOME) are taken.
enum class XdgValues {
  kAbsoluteOnly,  // relative ones are passed over, as the XDG rules require
  kAnyNonEmpty,   // any value but the empty text, used as it stands
};

// The folder named by the variable `var` (e.g. "XDG_DATA_HOME"), else HOME
// joined with `home_subfolder` (e.g. ".local/share"); nothing when neither
// gives a value that `accept` takes.
std::optional<std::string> xdg_base_dir(const char* var, const char* home_subfolder, XdgValues accept);

}  // namespace qm
