// What a command body gives back: its JSON success value or an error text.
#pragma once

#include "common/result.h"
#include "common/json.h"

namespace qm {

using CommandResult = Result<Json>;

}  // namespace qm
