/*
 * Reads a descriptor in 8 KiB chunks until Read returns zero or limit bytes are collected, never
 * asking for more than the remaining allowance; a read error discards the partial data.
 */
#include "forcewifi/file_read.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace inkrelay::forcewifi {

base::Result<std::string> ReadUpTo(platform::FileSystem& fs, int fd, size_t limit) {
  std::string out;
  std::array<uint8_t, 8192> buf;
  while (out.size() < limit) {
    size_t want = std::min(buf.size(), limit - out.size());
    auto n = fs.Read(fd, std::span<uint8_t>(buf.data(), want));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

}  // namespace inkrelay::forcewifi
