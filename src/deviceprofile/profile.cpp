#include "deviceprofile/profile.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace inkrelay::deviceprofile {
namespace {

// Product code to marketing name. Kept as JSON text so that new models are a
// one-line edit; it is a constant, so a table that does not parse is a build
// mistake and stops the program.
constexpr std::string_view kProductTableJSON = R"({
  "300": "Kobo Touch A",
  "310": "Kobo Touch B",
  "320": "Kobo Touch C",
  "330": "Kobo Glo",
  "340": "Kobo Mini",
  "350": "Kobo Aura HD",
  "360": "Kobo Aura",
  "370": "Kobo Aura H2O",
  "371": "Kobo Glo HD",
  "372": "Kobo Touch 2",
  "373": "Kobo Aura ONE",
  "374": "Kobo Aura H2O Edition 2",
  "375": "Kobo Aura Edition 2",
  "376": "Kobo Clara HD",
  "377": "Kobo Forma",
  "378": "Kobo Aura H2O Edition 2 Rev 2",
  "379": "Kobo Aura Edition 2 Rev 2",
  "380": "Kobo Forma 32GB",
  "381": "Kobo Aura ONE Limited Edition",
  "382": "Kobo Nia",
  "383": "Kobo Sage",
  "384": "Kobo Libra H2O",
  "386": "Kobo Clara 2E",
  "387": "Kobo Elipsa",
  "388": "Kobo Libra 2",
  "389": "Kobo Elipsa 2E",
  "390": "Kobo Libra Colour",
  "391": "Kobo Clara BW",
  "393": "Kobo Clara Colour",
  "395": "Kobo Clara BW"
})";

using ProductTable = std::map<std::string, std::string, std::less<>>;

ProductTable parseProductTable() {
  auto doc = base::Json::parse(kProductTableJSON, nullptr, /*allow_exceptions=*/false);
  ProductTable table;
  if (doc.is_object()) {
    for (const auto& [code, name] : doc.items()) {
      if (!name.is_string()) {
        table.clear();
        break;
      }
      table.emplace(code, name.get<std::string>());
    }
  }
  if (table.empty()) {
    std::fputs("deviceprofile: built-in product table is malformed\n", stderr);
    std::abort();
  }
  return table;
}

const ProductTable& productTable() {
  static const ProductTable table = parseProductTable();
  return table;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Three dot-separated runs of decimal digits, nothing else.
bool isFirmware(std::string_view s) {
  auto parts = base::Split(s, '.');
  if (parts.size() != 3) return false;
  for (auto p : parts) {
    if (!allDigits(p)) return false;
  }
  return true;
}

// The hardware identifier: hex groups of 8, 4, 4, 4 and 12 characters joined by
// "-", the last three characters decimal. Returns the product code, or empty.
std::string_view productCodeOf(std::string_view id) {
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  auto groups = base::Split(id, '-');
  if (groups.size() != std::size(kGroups)) return {};
  for (size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].size() != kGroups[i]) return {};
    for (char c : groups[i]) {
      if (!isHex(c)) return {};
    }
  }
  std::string_view code = groups.back().substr(9);
  return allDigits(code) ? code : std::string_view{};
}

// "4" exactly, then a minor version of at least 6. The minor is compared as a
// number of any length, so a long run of digits cannot overflow.
bool menuFirmwareOK(std::string_view firmware) {
  auto parts = base::Split(firmware, '.');
  if (parts[0] != "4") return false;
  std::string_view minor = parts[1];
  while (minor.size() > 1 && minor.front() == '0') minor.remove_prefix(1);
  return minor.size() > 1 || minor[0] >= '6';
}

}  // namespace

base::Result<Profile> Parse(std::string_view bytes) {
  if (bytes.size() > kMaxVersionFileBytes)
    return base::Fail(base::Error::Text("version file too large"));
  auto fields = base::Split(base::TrimSpace(bytes), ',');
  if (fields.size() < 3 || !isFirmware(fields[2])) {
    return base::Fail(base::Error::Text("unrecognized Kobo version format"));
  }
  std::string_view code = productCodeOf(fields.back());
  if (code.empty()) return base::Fail(base::Error::Text("unrecognized Kobo product code"));

  Profile p;
  p.ProductCode = std::string(code);
  p.Firmware = std::string(fields[2]);
  const auto& table = productTable();
  if (auto it = table.find(code); it != table.end()) {
    p.Model = it->second;
    p.KnownModel = true;
  } else {
    p.Model = "Kobo (" + p.ProductCode + ")";
  }
  p.MenuFirmwareOK = menuFirmwareOK(p.Firmware);
  return p;
}

base::Result<Profile> Read(platform::FileSystem& fs, const std::string& path) {
  auto fd = fs.Open(path, O_RDONLY, 0);
  if (!fd) return base::Fail(fd.error());
  // A read-only descriptor has nothing to lose on close, so its result is not checked.
  platform::UniqueFd file(fs, *fd);
  // One byte past the limit is enough for Parse to refuse an oversized file.
  std::string bytes(kMaxVersionFileBytes + 1, '\0');
  size_t used = 0;
  while (used < bytes.size()) {
    auto n = fs.Read(file.get(), std::span(reinterpret_cast<uint8_t*>(bytes.data()) + used,
                                           bytes.size() - used));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    used += *n;
  }
  bytes.resize(used);
  return Parse(bytes);
}

std::string ProfileJSON(const Profile& profile) {
  base::OrderedJson v;
  v["model"] = profile.Model;
  v["productCode"] = profile.ProductCode;
  v["firmware"] = profile.Firmware;
  v["knownModel"] = profile.KnownModel;
  v["menuFirmwareOK"] = profile.MenuFirmwareOK;
  return base::CompactJSON(v);
}

int DeviceInfoExitStatus(const Profile& profile) {
  if (!profile.MenuFirmwareOK) return 2;
  if (!profile.KnownModel) return 3;
  return 0;
}

}  // namespace inkrelay::deviceprofile
