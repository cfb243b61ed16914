/*
 * Builds a small append-only diagnostic log beside the session file and prints detected LAN
 * addresses. The logger checks the path with lstat before opening it; its log and close functions
 * share one descriptor, so once close runs, later log calls do nothing. printLANIPv4 passes
 * detector errors through and stops at the first failed write.
 */
#include "app/short_modes.h"

#include <fcntl.h>

#include <cstdint>
#include <memory>
#include <span>

#include "base/log.h"
#include "base/paths.h"

namespace inkrelay::app {

namespace {

// 128 KiB, which is 131072 bytes; it is compared only once, before opening, so one run can grow
// the file past it.
constexpr int64_t kConnectionDisplayLogLimit = 128 * 1024;

}  // namespace

ConnectionDisplayLog connectionDisplayLogger(platform::FileSystem& fs, platform::Clock& clock,
                                             const std::string& sessionFile) {
  // Both functions discard their input; every path that turns logging off returns this.
  ConnectionDisplayLog off{[](const std::string&) {}, [] {}};
  std::string path = base::JoinPath(base::DirPath(sessionFile), "connection-display.log");
  auto info = fs.Lstat(path);
  if (info) {
    if (!info->IsRegular() || info->size >= kConnectionDisplayLogLimit) return off;
  } else if (!info.error().Is(base::kNotExist)) {
    return off;
  }
  // O_NOFOLLOW: a link planted in place of the log must not redirect our appends.
  auto fd = fs.Open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return off;
  // Shared so both closures hold the same descriptor; close resets it, and log then finds it empty
  // and returns early.
  auto file = std::make_shared<platform::UniqueFd>(fs, *fd);
  return ConnectionDisplayLog{
      [file, fs = &fs, clock = &clock](const std::string& text) {
        if (!*file) return;
        std::string line =
            "connection_display: " + base::FormatLogStamp(clock->Now(), false) + " " + text + "\n";
        // A lost diagnostic line is not worth failing the command for.
        (void)fs->Write(file->get(),
                        std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
      },
      [file] { file->reset(); }};
}

base::Error printLANIPv4(std::ostream& out,
                         const std::function<base::Result<std::vector<std::string>>()>& detect) {
  auto addresses = detect();
  if (!addresses) return addresses.error();
  if (addresses->empty()) return base::Error::Text("no usable LAN IPv4 address");
  for (const std::string& address : *addresses) {
    out << address << '\n';
    // Stops at the first failed write; addresses already written stay in out.
    if (!out) return base::Error::Text("write address: output failed");
  }
  return {};
}

}  // namespace inkrelay::app
