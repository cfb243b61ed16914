#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/network.h"
#include "platform/random.h"

namespace inkrelay::testsupport {

// Bytes 0, 1, 2, ... continuing across calls, so tests can predict names and tokens.
class FakeRandom final : public platform::Random {
 public:
  base::Error Read(std::span<uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return {};
  }

 private:
  uint8_t next_ = 0;
};

// Always fails, as an exhausted or broken source would.
class FailingRandom final : public platform::Random {
 public:
  base::Error Read(std::span<uint8_t>) override {
    return base::Error::Text("random source failed");
  }
};

// Returns the interfaces, or the error, it was built with.
class FakeInterfaceLister final : public platform::InterfaceLister {
 public:
  explicit FakeInterfaceLister(base::Result<std::vector<platform::NetworkInterface>> result)
      : result_(std::move(result)) {}
  base::Result<std::vector<platform::NetworkInterface>> List() override { return result_; }

 private:
  base::Result<std::vector<platform::NetworkInterface>> result_;
};

}  // namespace inkrelay::testsupport
