// The desktop program's build configuration.
#pragma once

#include "framework/app_config.h"

namespace qm {

// The program's version, compared with the update feed's.
inline constexpr const char* kAppVersion = "1.0.16";

// The build configuration: product, window "main", built-in page, updater
// settings, from the build constants of this variant.
AppConfig make_app_config();

}  // namespace qm
