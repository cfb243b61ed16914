#include "app/short_modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "base/log.h"
#include "base/paths.h"

namespace inkrelay::app {

namespace {

constexpr off_t kConnectionDisplayLogLimit = 128 * 1024;

}  // namespace

ConnectionDisplayLog connectionDisplayLogger(const std::string& sessionFile) {
  ConnectionDisplayLog off{[](const std::string&) {}, [] {}};
  std::string path = base::JoinPath(base::DirPath(sessionFile), "connection-display.log");
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_size >= kConnectionDisplayLogLimit) return off;
  } else if (errno != ENOENT) {
    return off;
  }
  // O_NOFOLLOW: a link planted in place of the log must not redirect our appends.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return off;
  auto shared = std::make_shared<int>(fd);
  return ConnectionDisplayLog{
      [shared](const std::string& text) {
        if (*shared < 0) return;
        std::string line = "connection_display: " +
                           base::FormatLogStamp(std::chrono::system_clock::now(), false) + " " +
                           text + "\n";
        // A lost diagnostic line is not worth failing the command for.
        (void)!::write(*shared, line.data(), line.size());
      },
      [shared] {
        if (*shared >= 0) ::close(*shared);
        *shared = -1;
      }};
}

base::Error printLANIPv4(std::ostream& out,
                         const std::function<base::Result<std::vector<std::string>>()>& detect) {
  auto addresses = detect();
  if (!addresses) return addresses.error();
  if (addresses->empty()) return base::Error::Text("no usable LAN IPv4 address");
  for (const std::string& address : *addresses) {
    out << address << '\n';
    if (!out) return base::Error::Text("write address: output failed");
  }
  return {};
}

}  // namespace inkrelay::app
