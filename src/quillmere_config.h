// The desktop program's build configuration.
#pragma once

#include "framework/app_config.h"

namespace qm {

// The build configuration: product, window "main", built-in page, updater
// settings, from the build constants of this variant.
AppConfig make_app_config();

}  // namespace qm
