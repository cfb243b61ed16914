#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace inkrelay::platform {

// A source of cryptographic random bytes for tickets, nonces and temporary names.
class Random {
 public:
  virtual ~Random() = default;
  // Fills out completely or returns the source's error.
  virtual base::Error Read(std::span<uint8_t> out) = 0;
};

// The kernel's random source (getrandom). Thread-safe.
class LinuxRandom final : public Random {
 public:
  base::Error Read(std::span<uint8_t> out) override;
};

}  // namespace inkrelay::platform
