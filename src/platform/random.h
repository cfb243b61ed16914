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

// Bytes 0, 1, 2, ... continuing across calls, so tests can predict names and tokens.
class FakeRandom final : public Random {
 public:
  base::Error Read(std::span<uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return {};
  }

 private:
  uint8_t next_ = 0;
};

// Always fails, as an exhausted or broken source would.
class FailingRandom final : public Random {
 public:
  base::Error Read(std::span<uint8_t>) override { return base::Error::Text("random source failed"); }
};

}  // namespace inkrelay::platform
