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
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string rfc3339Seconds(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day date(day);
  hh_mm_ss time(floor<seconds>(t - day));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace

std::string sessionFileText(const Session& s) {
  OrderedJson j = OrderedJson::object();
  if (s.KeepReceiving) j["keepReceiving"] = true;
  if (!s.State.empty()) j["state"] = s.State;
  if (s.Published != 0) j["publishedCount"] = s.Published;
  if (s.Pending != 0) j["pendingCount"] = s.Pending;
  j["active"] = s.Active;
  j["version"] = s.Version;
  OrderedJson device = OrderedJson::object();
  device["id"] = s.Device.ID;
  device["model"] = s.Device.Model;
  device["name"] = s.Device.Name;
  j["device"] = std::move(device);
  j["localUrl"] = s.LocalURL;
  j["loopbackUrl"] = s.LoopbackURL;
  j["publicUrl"] = s.PublicURL;
  j["ticket"] = s.Ticket;
  j["startedAt"] = base::FormatRFC3339(s.StartedAt);
  j["expiresAt"] = base::FormatRFC3339(s.ExpiresAt);
  return base::IndentedJSON(j) + "\n";
}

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

Error writeSessionFile(platform::FileSystem& fs, platform::Random& random, const std::string& path,
                       const Session& s) {
  Error err = platform::writeFileAtomically(fs, random, path, sessionFileText(s), 0600);
  return err ? Error::Wrap("write session file", err) : Error();
}

Error writeStatusFile(platform::FileSystem& fs, platform::Random& random, const std::string& path,
                      const Session& s, const std::string& stagingDirectory,
                      const std::string& libraryDirectory, const std::string& pairingImageFile) {
  Error err = platform::writeFileAtomically(
      fs, random, path, statusFileText(s, stagingDirectory, libraryDirectory, pairingImageFile),
      0600);
  return err ? Error::Wrap("write status file", err) : Error();
}

base::Result<std::string> sessionFileTicket(std::string_view text) {
  auto parsed = base::ParseStrictJSON(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail(Error::Text("session file is not a JSON object"));
  auto it = parsed->find("ticket");
  if (it == parsed->end()) return std::string();
  if (!it->is_string()) return base::Fail(Error::Text("session file ticket is not a string"));
  return it->get<std::string>();
}

}  // namespace inkrelay::receiver
