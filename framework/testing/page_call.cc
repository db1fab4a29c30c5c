/*
 * Applies the access rule to a prepared call, then dispatches it when allowed.
 */
#include "framework/testing/page_call.h"

namespace qm {

void dispatch_page_call(const AppHandle& app, Invoke call, bool trusted) {
  if (refused_by_access_rule(app, call, trusted)) return;
  dispatch_allowed(app, call);
}

}  // namespace qm
