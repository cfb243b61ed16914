#pragma once

#include <ostream>

#include "base/context.h"
#include "hub/hub_options.h"
#include "platform/clock.h"
#include "platform/filesystem.h"
#include "platform/random.h"

namespace inkrelay::hub {

// The real facilities the hub runs on, built once by main.
struct HubSeams {
  platform::Clock& Clock;
  platform::Random& Random;
  platform::FileSystem& FS;
};

// Opens and migrates the database, listens, prints "inkrelay-hub: serving
// <url>" on out once it answers, and serves until stop ends; then drains the
// requests in flight for at most 10 s. Returns the exit status: 0 after a
// stop, 1 when the hub cannot start (the reason is one line on err) or its
// listener fails.
int RunHub(const HubOptions& options, const HubSettings& settings, const HubSeams& seams,
           const base::Context& stop, std::ostream& out, std::ostream& err);

}  // namespace inkrelay::hub
