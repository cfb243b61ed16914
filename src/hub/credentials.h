#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/random.h"

namespace inkrelay::hub {

// The device secret as the store keeps it: SHA-256 over a fixed label, the
// device id and the secret, in hexadecimal. The secret is 256 random bits, so
// a fast hash keyed by the id is as strong as a slow one and keeps a heartbeat
// cheap; the id makes equal secrets of two devices hash apart.
std::string SecretHash(std::string_view deviceID, std::string_view secret);
// A pairing token or a browser's device key as the store keeps it: SHA-256
// over a label naming its kind and the value, in hexadecimal.
std::string TokenHash(std::string_view token);
std::string DeviceKeyHash(std::string_view key);

// 43 URL-safe characters from 32 random bytes: pairing tokens, device keys.
base::Result<std::string> NewSecretToken(platform::Random& random);
// Six decimal digits, each of the million codes equally likely.
base::Result<std::string> NewShortCode(platform::Random& random);

}  // namespace inkrelay::hub
