// The desktop program's own build configuration: the values it gives the
// framework's AppConfig (framework/app_config.h).
#pragma once

#include "framework/app_config.h"

namespace qm {

// The build configuration: product, window "main", built-in page, updater
// settings, from the build constants of this variant (src/build_constants.h).
AppConfig make_app_config();

}  // namespace qm
