/*
 * Makes a unique directory with mkdtemp under the system temporary directory, deletes the whole
 * tree on destruction, and lists its contents recursively as sorted relative paths.
 */
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace inkrelay::testsupport {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "inkrelay-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern << " failed";
  // When mkdtemp fails the test is marked failed, but path_ still holds the pattern with its
  // literal XXXXXX.
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;  // A leftover temporary directory hurts nobody.
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::Entries() const {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path_)) {
    out.push_back(std::filesystem::relative(e.path(), path_).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace inkrelay::testsupport
