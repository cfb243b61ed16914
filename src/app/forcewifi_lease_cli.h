#pragma once

#include <ostream>
#include <string>

#include "forcewifi/forcewifi_lease.h"

namespace inkrelay::app {

// Runs one lease step for the menu's scripts: "show", "prepare", "mark-active",
// "begin-finish", "original-is-true", "original-is-false" or "finalize" (exact
// names). Prints the step's Chinese line on out and returns the exit status: 0 on
// success (a predicate that holds), 1 for a predicate that does not hold, 2 for
// any failure or unknown action, after writing "ForceWifi 租约操作失败：" and the
// error's text on err. "show" always returns 0.
int runForceWifiLeaseAction(const std::string& action, forcewifi::ForceWifiLease& lease,
                            std::ostream& out, std::ostream& err);

}  // namespace inkrelay::app
