#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/filesystem.h"
#include "selfupdate/bundle.h"

namespace inkrelay::selfupdate {

// The files an update replaces, relative to the install root, in the order
// that also indexes the journal's digests and the staged copies.
inline constexpr std::array<std::string_view, 3> kTargets = {
    "bin/inkrelayd",
    "documentation/receiver-payload.json",
    "install-receipt.json",
};
inline constexpr int64_t kDocumentReadLimit = 256 * 1024;

// The file functions below report an error from opening a file unchanged
// and every other irregularity as kUpdateStateNeedsReview. None changes a file.

// root joined with relative, when relative is made of plain names (no empty,
// ".", ".." or colon-bearing component, no leading "/", no backslash), root is
// a real directory, and nothing on the way is a symbolic link: earlier
// components must be directories, the last a regular file, a directory or
// missing.
base::Result<std::string> plainPath(platform::FileSystem& fs, const std::string& root,
                                    std::string_view relative);
// The whole content of a regular file of at most limit bytes.
base::Result<std::string> readBounded(platform::FileSystem& fs, const std::string& root,
                                      std::string_view relative, int64_t limit);
// The lower-case hexadecimal SHA-256 of such a file, streamed; the bytes read
// must match the size the file reports.
base::Result<std::string> fileDigest(platform::FileSystem& fs, const std::string& root,
                                     std::string_view relative, int64_t limit);

// Success when bytes are exactly one JSON value with no object key repeated
// (compared in lower case) and nothing nested deeper than 12 levels.
base::Error uniqueJSON(std::string_view bytes);

struct InventoryUpdate {
  // New contents of targets 1 and 2; slot 0 stays empty because the new
  // executable is the payload itself.
  std::array<std::string, 3> contents;
  // The version the current inventory records.
  std::string previousVersion;
};

// Rewrites the payload inventory and the install receipt for the verified
// manifest. current holds the present contents of the three targets; now
// becomes the receipt's update time. Any irregularity is kUpdateStateNeedsReview.
base::Result<InventoryUpdate> updateInventory(const std::array<std::string, 3>& current,
                                              const Manifest& manifest,
                                              std::chrono::system_clock::time_point now);

// Reads an open descriptor through the file system. Does not own it.
class FileReader final : public Reader {
 public:
  FileReader(platform::FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override { return fs_.Read(fd_, out); }

 private:
  platform::FileSystem& fs_;
  int fd_;
};

// Writes to an open descriptor through the file system. Does not own it.
class FileWriter final : public Writer {
 public:
  FileWriter(platform::FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  base::Error Write(std::span<const uint8_t> data) override { return fs_.Write(fd_, data); }

 private:
  platform::FileSystem& fs_;
  int fd_;
};

}  // namespace inkrelay::selfupdate
