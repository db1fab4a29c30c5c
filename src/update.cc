#include "src/update.h"

namespace qm {

void update_check_loop(const AppHandle&) {}

void restart_app(const AppHandle& app) { app.exit(0); }

}  // namespace qm
