#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace inkrelay::app {

// The trust material compiled into the executable: the receiver's version, the
// update floor and the only key allowed to sign updates.
struct ReleaseIdentity {
  std::string version = "0.1.0-dev";
  uint64_t sequence = 0;
  std::string keyHex;  // 64 lower-case hex digits, or empty in development builds
  // Set only in test builds that update themselves on a development machine:
  // update payloads are then executables for this machine, not the device.
  bool hostPayloadForTests = false;
};

// Validates the compiled identity text ("ZRQ_RECEIVER_RELEASE_V1|version|
// sequence|key|ZRQEND"). An empty text keeps the development defaults. All three
// values of `identity` are replaced together, only when every check passes.
base::Error initializeReleaseIdentity(std::string_view compiled, ReleaseIdentity& identity);

}  // namespace inkrelay::app
