#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/filesystem.h"
#include "platform/random.h"

namespace inkrelay::forcewifi {

// The e-reader's ForceWifiOn setting in [DeveloperSettings]: "absent", "true" or
// "false". Kept as text because a marker read from disk may carry anything and
// must be reported, not silently mapped.
using ForceWifiConfigValue = std::string;
inline constexpr std::string_view kForceWifiAbsent = "absent";
inline constexpr std::string_view kForceWifiTrue = "true";
inline constexpr std::string_view kForceWifiFalse = "false";

// The rewrite found bytes other than the ones the edit was computed from.
inline constexpr base::Sentinel kConfigurationChanged{
    "force wifi configuration changed while restoring"};

// One line of the configuration file. A carriage return directly before the
// line feed belongs to the terminator, not to the text.
struct forceWifiLine {
  size_t start = 0;  // offset of the first byte
  size_t end = 0;    // offset just past the terminator (or end of file)
  std::string text;  // the line without its terminator
};

// The configuration file as read: its bytes, and where the one setting the lease
// cares about and its section lie in them. Nothing else in the file is interpreted.
struct forceWifiDocument {
  std::string raw;
  ForceWifiConfigValue value = std::string(kForceWifiAbsent);
  bool sectionPresent = false;
  forceWifiLine sectionLine;  // valid when sectionPresent
  forceWifiLine keyLine;      // valid when keyPresent
  bool keyPresent = false;
  int otherKeys = 0;        // key lines in the section other than ForceWifiOn
  int otherLines = 0;       // section lines that are neither blank, comments nor key lines
  platform::FileInfo info;  // status at reading time; only the permission bits are used
};

struct INIKeyValue {
  std::string key;
  std::string value;
};

// Splits bytes into lines; an empty input has none and a final line feed does not
// start an empty last line.
std::vector<forceWifiLine> splitForceWifiLines(std::string_view bytes);
// The section name of a header line ("[ Name ]" gives "Name"), or nullopt.
std::optional<std::string> parseINISection(std::string_view text);
// The key and value of a "key = value" line (both trimmed; the value may be empty
// or hold further "="), or nullopt when there is no "=" or the key is empty.
std::optional<INIKeyValue> parseINIKeyValue(std::string_view text);

// Parses the bytes; refuses a duplicate [DeveloperSettings] section, a duplicate
// ForceWifiOn key in it and any ForceWifiOn value other than "true" or "false".
// The result has no file information.
base::Result<forceWifiDocument> parseForceWifiDocument(std::string_view bytes);
// Reads the whole file (following links) and parses it. Errors:
// "read Kobo configuration: %w", "stat Kobo configuration: %w", or the parse error.
base::Result<forceWifiDocument> readForceWifiDocument(platform::FileSystem& fs,
                                                      const std::string& path);

// The document's bytes without the lines the lease added: the ForceWifiOn=false
// line, and the section header when the section did not exist originally and
// holds no other keys or other lines now (its blank and comment lines stay).
// Returns the raw bytes themselves when nothing goes.
std::string removeLeaseOwnedForceWifi(const forceWifiDocument& doc, bool originalSectionPresent);

// Writes newBytes over path atomically with perm, but only if the file still holds
// exactly expected; otherwise fails with kConfigurationChanged and writes nothing.
// Other errors: "re-read Kobo configuration: %w", "restore Kobo configuration: %w".
// The caller makes the result durable.
base::Error rewriteConfigIfUnchanged(platform::FileSystem& fs, platform::Random& random,
                                     const std::string& path, std::string_view expected,
                                     std::string_view newBytes, mode_t perm);

}  // namespace inkrelay::forcewifi
