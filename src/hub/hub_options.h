#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/result.h"
#include "hub/hub_front.h"
#include "hub/store.h"

namespace inkrelay::hub {

// Every command-line flag of inkrelay-hub, in the order of the usage listing.
struct HubOptions {
  std::string listen;                             // -listen
  std::string db;                                 // -db
  int64_t dbPool{};                               // -db-pool
  std::string tlsCert;                            // -tls-cert
  std::string tlsKey;                             // -tls-key
  std::string publicOrigin;                       // -public-origin
  std::string trustedProxy;                       // -trusted-proxy
  std::string releaseDir;                         // -release-dir
  std::chrono::nanoseconds invitationLifetime{};  // -invitation-lifetime
  int64_t guessesPerClient{};                     // -code-guesses-per-client
  int64_t guessesTotal{};                         // -code-guesses-total
  int64_t guessesPerCode{};                       // -code-guesses-per-code
};

// Defines the flags with their defaults; defaultOrigin is the build's public site.
void DefineHubFlags(base::FlagSet& flags, HubOptions& o, const std::string& defaultOrigin);

// What the options configure, checked: errors are one line naming the flag,
// such as "-listen: want HOST:PORT".
struct HubSettings {
  HubConfig Front;
  GuessLimits Limits;
};
base::Result<HubSettings> CheckHubOptions(const HubOptions& o);

}  // namespace inkrelay::hub
