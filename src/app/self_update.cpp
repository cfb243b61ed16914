#include "app/self_update.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

#include "base/text.h"
#include "selfupdate/transaction.h"

namespace inkrelay::app {

using base::Error;
using base::Result;

namespace {

constexpr std::string_view kPIDRecord = "/run/receiver.pid";
constexpr int64_t kPIDRecordLimit = 32;

// A decimal integer with an optional sign that fits a process id, all of text.
bool parsePID(std::string_view text, int& pid) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

Result<std::string> readRecord(platform::FileSystem& fs, const std::string& path) {
  Result<int> fd = fs.Open(path, O_RDONLY | O_NOFOLLOW, 0);
  if (!fd) return base::Fail(fd.error());
  platform::UniqueFd file(fs, *fd);
  std::string content(kPIDRecordLimit + 1, '\0');
  size_t filled = 0;
  while (filled < content.size()) {
    Result<size_t> n = fs.Read(
        file.get(), {reinterpret_cast<uint8_t*>(content.data()) + filled, content.size() - filled});
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  content.resize(filled);
  return content;
}

}  // namespace

Error updatePIDQuiescent(platform::FileSystem& fs, const std::string& root, int expectedPID) {
  const Error invalidRecord = Error::Text("invalid receiver PID record");
  const std::string path = root + std::string(kPIDRecord);
  Result<platform::FileInfo> info = fs.Lstat(path);
  if (!info && info.error().Is(base::kNotExist) && expectedPID == 0) return {};
  if (!info || !info->IsRegular() || info->size > kPIDRecordLimit) return invalidRecord;
  Result<std::string> record = readRecord(fs, path);
  if (!record || static_cast<int64_t>(record->size()) > kPIDRecordLimit) return invalidRecord;

  int pid = 0;
  if (!parsePID(base::TrimSpace(*record), pid) || pid < 2) return Error::Text("invalid receiver PID");
  if (expectedPID != 0) return pid == expectedPID ? Error() : Error::Text("receiver PID changed");
  // Signal 0 only asks whether the process exists; any answer but "no such
  // process" (it runs, or it is not ours to ask about) leaves it in doubt.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return {};
  return Error::Text("receiver still running or cannot confirm exit");
}

Error runUpdateRecovery(const std::string& root, platform::FileSystem& fs, platform::Random& random,
                        platform::Clock& clock) {
  // Recovery never verifies or installs a package, so it needs no trust policy.
  selfupdate::Manager manager(root, selfupdate::Policy{}, fs, random, clock);
  return manager.Recover([&] { return updatePIDQuiescent(fs, root, 0); });
}

namespace {

int recoveryStatus(std::ostream& err, const Error& recovery) {
  if (!recovery) return 0;
  err << kUpdateRecoveryUnconfirmed << "\n";
  return 1;
}

}  // namespace

int runUpdateRecoveryMode(std::ostream& err, const std::string& root, platform::FileSystem& fs,
                          platform::Random& random, platform::Clock& clock) {
  return recoveryStatus(err, runUpdateRecovery(root, fs, random, clock));
}

}  // namespace inkrelay::app
