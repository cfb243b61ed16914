#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/result.h"
#include "platform/filesystem.h"
#include "testsupport/temp_dir.h"

namespace inkrelay::receiver::testing {

using testsupport::TempDir;

// A file system that reports the free space a test chooses and passes every
// other call on.
class FreeSpaceFS final : public platform::ForwardingFileSystem {
 public:
  using FreeFunc = std::function<base::Result<uint64_t>(const std::string& path)>;
  FreeSpaceFS(platform::FileSystem& inner, FreeFunc free)
      : ForwardingFileSystem(inner), free_(std::move(free)) {}
  base::Result<platform::FsStat> Statfs(const std::string& path) override {
    base::Result<uint64_t> free = free_(path);
    if (!free) return base::Fail(free.error());
    return platform::FsStat{1, *free};
  }

 private:
  FreeFunc free_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace inkrelay::receiver::testing
