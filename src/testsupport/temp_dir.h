#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace inkrelay::testsupport {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes. A test that cannot get one fails.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Every entry below the directory, relative to it, in sorted order.
  std::vector<std::string> Entries() const;

 private:
  std::string path_;
};

}  // namespace inkrelay::testsupport
