#pragma once

#include "app/options.h"
#include "app/release.h"

namespace inkrelay::app {

// Picks the first mode whose test holds and runs it; returns the exit status.
int RunMode(const Options& options, const ReleaseIdentity& identity);

}  // namespace inkrelay::app
