// Collecting released children, so that none lingers as a zombie.
#pragma once

#include <sys/types.h>

namespace qm {

// Reaps `pid`, a child of this process that nothing else waits for, once it
// ends; never waits for it and never throws. One long-lived thread watches
// every such child (a pidfd each, so an ended child is collected at once).
// When that thread cannot be started, the child is kept and collected by a
// later call once it has ended, and the start is tried again then.
void reap_in_background(pid_t pid) noexcept;

}  // namespace qm
