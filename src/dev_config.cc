#include "src/dev_config.h"

namespace qm {

Result<DevConfig> read_dev_config(const Json&) { return Err("not implemented"); }

}  // namespace qm
