// The JSON type of both programs: members keep the order in which they were
// written, so records serialise in their documented member order, and an
// object of any width is read in time linear in its size.
#pragma once

#include <nlohmann/json.hpp>

#include "common/indexed_ordered_map.h"

namespace qm {
using Json = nlohmann::basic_json<IndexedOrderedMap>;
}  // namespace qm
