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
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace inkrelay::receiver::testing {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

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

}  // namespace inkrelay::receiver::testing
