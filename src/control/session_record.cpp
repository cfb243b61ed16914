/*
 * Converts the session record to and from the session file's text. sessionFileText builds an
 * ordered JSON object in a fixed member order, and writeSessionFile writes that text atomically
 * with mode 0600. ParseSessionRecord first checks every known member against kSessionMembers with
 * holds(), and reads values with member() and timeMember() only after all checks pass, since both
 * rely on them. Unknown members are neither checked nor read.
 */
#include "control/session_record.h"

#include "base/json.h"
#include "base/text.h"
#include "base/time_text.h"
#include "platform/files.h"

namespace inkrelay::control {

using base::Error;
using base::OrderedJson;

namespace {

// The record's members and what each must hold when present.
enum class Kind { Boolean, Integer, Text, Time, Device };
// Only members listed here are type-checked, so a new Session field needs an entry here as well as
// in both functions below.
constexpr std::pair<std::string_view, Kind> kSessionMembers[] = {
    {"keepReceiving", Kind::Boolean}, {"state", Kind::Text},     {"publishedCount", Kind::Integer},
    {"pendingCount", Kind::Integer},  {"active", Kind::Boolean}, {"version", Kind::Integer},
    {"device", Kind::Device},         {"localUrl", Kind::Text},  {"loopbackUrl", Kind::Text},
    {"publicUrl", Kind::Text},        {"ticket", Kind::Text},    {"startedAt", Kind::Time},
    {"expiresAt", Kind::Time},
};
constexpr std::string_view kDeviceMembers[] = {"id", "model", "name"};

// Null passes for every kind, matching member(), which treats null like an absent member. A Device
// must be an object whose id, model and name are strings or null when present; other keys inside
// it are ignored.
bool holds(const OrderedJson& v, Kind kind) {
  if (v.is_null()) return true;
  switch (kind) {
    case Kind::Boolean:
      return v.is_boolean();
    case Kind::Integer:
      return v.is_number_integer();
    case Kind::Text:
      return v.is_string();
    case Kind::Time:
      return v.is_string() && base::ParseRFC3339(v.get_ref<const std::string&>()).has_value();
    case Kind::Device:
      if (!v.is_object()) return false;
      for (std::string_view key : kDeviceMembers) {
        auto it = v.find(key);
        if (it != v.end() && !holds(*it, Kind::Text)) return false;
      }
      return true;
  }
  return false;
}

// The member's value once holds() accepted it; null and absent give T{}.
template <typename T>
T member(const OrderedJson& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return T{};
  // Relies on holds() having already accepted this value's type.
  return it->get<T>();
}

std::chrono::system_clock::time_point timeMember(const OrderedJson& object, std::string_view key) {
  const std::string text = member<std::string>(object, key);
  // Absent, null and empty give the zero time point. Any other text already parsed in holds(), so
  // the dereference below has a value.
  if (text.empty()) return {};
  return *base::ParseRFC3339(text);
}

}  // namespace

std::string sessionFileText(const Session& s) {
  OrderedJson j = OrderedJson::object();
  if (s.KeepReceiving) j["keepReceiving"] = true;
  if (!s.State.empty()) j["state"] = s.State;
  if (s.Published != 0) j["publishedCount"] = s.Published;
  if (s.Pending != 0) j["pendingCount"] = s.Pending;
  // From here on every member is written even when false, zero or empty, unlike the four
  // conditional ones above.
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
  // Fractional seconds keep only significant digits: the fixture's 250 ms is written as ".25", and
  // 999999999 ns keeps all nine digits.
  j["startedAt"] = base::FormatRFC3339(s.StartedAt);
  j["expiresAt"] = base::FormatRFC3339(s.ExpiresAt);
  return base::IndentedJSON(j) + "\n";
}

Error writeSessionFile(platform::FileSystem& fs, platform::Random& random, const std::string& path,
                       const Session& s) {
  Error err = platform::writeFileAtomically(fs, random, path, sessionFileText(s), 0600);
  return err ? Error::Wrap("write session file", err) : Error();
}

base::Result<Session> ParseSessionRecord(std::string_view text) {
  const Error invalid = Error::Text("session file is not a session record");
  auto json = base::ParseStrictJSON(text);
  // Malformed JSON and any non-object, such as "[]", get the same error as a wrong-typed member.
  if (!json || !json->is_object()) return base::Fail(invalid);
  for (const auto& [key, kind] : kSessionMembers) {
    auto it = json->find(key);
    // A single wrong-typed known member rejects the whole record before any field is read.
    if (it != json->end() && !holds(*it, kind)) return base::Fail(invalid);
  }
  Session s;
  s.KeepReceiving = member<bool>(*json, "keepReceiving");
  s.State = member<std::string>(*json, "state");
  s.Published = member<int64_t>(*json, "publishedCount");
  s.Pending = member<int64_t>(*json, "pendingCount");
  s.Active = member<bool>(*json, "active");
  s.Version = member<int>(*json, "version");
  // An absent or null device leaves all three Device strings empty.
  if (auto device = json->find("device"); device != json->end() && !device->is_null()) {
    s.Device.ID = member<std::string>(*device, "id");
    s.Device.Model = member<std::string>(*device, "model");
    s.Device.Name = member<std::string>(*device, "name");
  }
  s.LocalURL = member<std::string>(*json, "localUrl");
  s.LoopbackURL = member<std::string>(*json, "loopbackUrl");
  s.PublicURL = member<std::string>(*json, "publicUrl");
  s.Ticket = member<std::string>(*json, "ticket");
  s.StartedAt = timeMember(*json, "startedAt");
  s.ExpiresAt = timeMember(*json, "expiresAt");
  return s;
}

}  // namespace inkrelay::control
