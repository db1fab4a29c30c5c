// The JSON type of both programs: members keep the order in which they were
// written, so records serialise in their documented member order.
#pragma once

#include <nlohmann/json.hpp>

namespace qm {
using Json = nlohmann::ordered_json;
}  // namespace qm
