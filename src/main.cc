// The desktop program's entry.
#include "src/app.h"

namespace qm {

// The program entry: only calls run.
[[noreturn]] void app_main() { run(); }

}  // namespace qm

int main() { qm::app_main(); }
