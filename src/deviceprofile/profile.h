#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/filesystem.h"

namespace inkrelay::deviceprofile {

// The e-reader's model and firmware, as read from its version file. Only the
// third field (firmware) and the last field (hardware identifier, whose last
// three digits are the product code) are used, so the profile never carries
// the hardware serial.
struct Profile {
  std::string Model;        // marketing name, or "Kobo (<code>)" for an unknown code
  std::string ProductCode;  // three decimal digits
  std::string Firmware;     // three dot-separated decimal numbers, as written
  bool KnownModel = false;
  bool MenuFirmwareOK = false;  // firmware 4.x with x >= 6

  bool operator==(const Profile&) const = default;
};

// The largest version file that Parse accepts.
inline constexpr size_t kMaxVersionFileBytes = 4096;

// Parses the bytes of a version file. Errors: "version file too large",
// "unrecognized Kobo version format", "unrecognized Kobo product code".
base::Result<Profile> Parse(std::string_view bytes);

// Reads at most kMaxVersionFileBytes+1 bytes of the file at path and parses
// them, so an oversized file fails as "version file too large". Open and read
// errors are returned as the file system reports them.
base::Result<Profile> Read(platform::FileSystem& fs, const std::string& path);

// The profile as one line of compact JSON, members in field order: "model",
// "productCode", "firmware", "knownModel", "menuFirmwareOK". No newline.
std::string ProfileJSON(const Profile& profile);

// Exit status of the device-information command for a profile that was read:
// 2 when the firmware does not suit the menu actions, else 3 for an unknown
// model, else 0.
int DeviceInfoExitStatus(const Profile& profile);

}  // namespace inkrelay::deviceprofile
