// Which event names the framework emits under.
#pragma once

#include <string_view>

namespace qm {

// True when `name` is non-empty valid UTF-8 made only of letters and digits
// (of any script) and "-", "/", ":", "_".
bool is_valid_event_name(std::string_view name);

}  // namespace qm
