#pragma once

// Whole-file reads and writes on the real file system, for fixtures and for
// checking what the code under test left behind. Header-only: the benchmarks
// use them too, without GoogleTest.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace inkrelay::testsupport {

// The file's bytes; nullopt when it cannot be opened.
inline std::optional<std::string> ReadFileIfAny(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file's bytes; empty when it cannot be opened.
inline std::string ReadFile(const std::string& path) { return ReadFileIfAny(path).value_or(""); }

// Replaces the file with bytes, making its parent directories first. False
// when the bytes could not all be written.
inline bool WriteFile(const std::string& path, std::string_view bytes) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

// Whether anything, a dangling link included, is at path.
inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace inkrelay::testsupport
