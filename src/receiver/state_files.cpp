/*
 * Renders a Session as the KEY=value status file and writes it atomically with owner-only
 * permission; a failure is wrapped with a fixed prefix. The two time helpers give the deadline
 * both as a UTC timestamp to the second and as whole Unix seconds. Both round down, so the two
 * lines always name the same second.
 */
#include "receiver/state_files.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "net/url.h"
#include "platform/files.h"

namespace inkrelay::receiver {

using base::Error;
using base::OrderedJson;

namespace {

// Seconds since the epoch, rounded down like the wall clock's own seconds.
int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  // floor rounds toward minus infinity, unlike duration_cast, so half a second before the epoch
  // gives -1 rather than 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string rfc3339Seconds(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // The day is split off by flooring, and the time of day is the remainder cut to whole seconds,
  // so 10:30:59.9 prints as 10:30:59.
  auto day = floor<days>(t);
  year_month_day date(day);
  hh_mm_ss time(floor<seconds>(t - day));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace

std::string statusFileText(const Session& s, const std::string& stagingDirectory,
                           const std::string& libraryDirectory,
                           const std::string& pairingImageFile) {
  std::string out;
  auto line = [&out](std::string_view key, std::string_view value) {
    out.append(key);
    out.push_back('=');
    out.append(value);
    out.push_back('\n');
  };
  line("STATE", s.State);
  line("KEEP_RECEIVING", s.KeepReceiving ? "true" : "false");
  line("PUBLISHED_COUNT", std::to_string(s.Published));
  line("PENDING_COUNT", std::to_string(s.Pending));
  line("DEVICE_ID", s.Device.ID);
  line("DEVICE_MODEL", s.Device.Model);
  line("LOCAL_URL", s.LocalURL);
  // The page URL is derived here from LocalURL with the query-escaped ticket appended.
  line("LOCAL_PAGE_URL", s.LocalURL + "/?ticket=" + net::QueryEscape(s.Ticket));
  line("PUBLIC_URL", s.PublicURL);
  line("PAIRING_IMAGE_FILE", pairingImageFile);
  line("TICKET", s.Ticket);
  line("EXPIRES_AT", rfc3339Seconds(s.ExpiresAt));
  line("EXPIRES_AT_UNIX", std::to_string(unixSeconds(s.ExpiresAt)));
  line("ACTIVE_OPERATION", s.Active ? "true" : "false");
  line("UPLOAD_DIR", stagingDirectory);
  line("LIBRARY_DIR", libraryDirectory);
  return out;
}

Error writeStatusFile(platform::FileSystem& fs, platform::Random& random, const std::string& path,
                      const Session& s, const std::string& stagingDirectory,
                      const std::string& libraryDirectory, const std::string& pairingImageFile) {
  Error err = platform::writeFileAtomically(
      fs, random, path, statusFileText(s, stagingDirectory, libraryDirectory, pairingImageFile),
      0600);
  // Only a failure is wrapped; success returns an empty Error.
  return err ? Error::Wrap("write status file", err) : Error();
}

}  // namespace inkrelay::receiver
