#pragma once

#include <string_view>

namespace inkrelay::pairing {

// The two additional trust roots of the pairing transport, as one block of
// PEM text holding exactly two certificates.
extern const std::string_view kPairingRootsPEM;

}  // namespace inkrelay::pairing
