// Joining a folder and a name the platform's way.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// `base` and `name` with one "/" between them, none added when `base`
// already ends with "/"; an empty `base` leaves `name` as it is (relative).
std::string join_path(std::string_view base, std::string_view name);

}  // namespace qm
