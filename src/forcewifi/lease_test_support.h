#pragma once

// Helpers shared by the lease's tests: a fresh temporary directory, whole-file
// reads and writes, and a stand-in for the e-reader switching its own setting.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace inkrelay::forcewifi::testing {

using testsupport::Exists;
using testsupport::ReadFileIfAny;
using testsupport::TempDir;
using testsupport::WriteFile;

inline std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

// What the e-reader does when its ForceWifiOn setting is switched: replace the
// value in place (keeping the line's spacing), or add the key under an existing
// [DeveloperSettings] header, or append the section at the end, using the file's
// own line endings. Written independently of the code under test on purpose.
inline std::string DeviceSwitchForceWifi(std::string conf, bool on) {
  const std::string value = on ? "true" : "false";
  const std::string eol = conf.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(" \t\r"));
    s.erase(s.find_last_not_of(" \t\r") + 1);
    return s;
  };
  size_t headerEnd = std::string::npos;
  bool inside = false;
  for (size_t start = 0; start < conf.size();) {
    size_t lf = conf.find('\n', start);
    size_t end = lf == std::string::npos ? conf.size() : lf + 1;
    std::string text =
        trim(conf.substr(start, (lf == std::string::npos ? conf.size() : lf) - start));
    if (!text.empty() && text.front() == '[') {
      inside = text == "[DeveloperSettings]";
      if (inside) headerEnd = end;
    } else if (inside && text.starts_with("ForceWifiOn")) {
      size_t eq = conf.find('=', start);
      size_t valueStart = conf.find_first_not_of(" \t", eq + 1);
      size_t valueEnd = valueStart;
      while (valueEnd < conf.size() &&
             std::string_view(" \t\r\n").find(conf[valueEnd]) == std::string_view::npos) {
        ++valueEnd;
      }
      conf.replace(valueStart, valueEnd - valueStart, value);
      return conf;
    }
    start = end;
  }
  if (headerEnd != std::string::npos) {
    conf.insert(headerEnd, "ForceWifiOn=" + value + eol);
    return conf;
  }
  if (!conf.empty() && conf.back() != '\n') conf += eol;
  return conf + "[DeveloperSettings]" + eol + "ForceWifiOn=" + value + eol;
}

// Owners' files as a user may have them, one per ForceWifiOn value, with both
// kinds of line ending.
struct OwnerConfig {
  const char* name;
  std::string bytes;
  const char* original;  // the value the lease must record
};

inline std::vector<OwnerConfig> OwnerConfigs() {
  return {
      {"no key, no section",
       "[General]\r\nlang=zh_CN\r\n\r\n[PowerOptions]\r\nAutoOffMinutes=60\r\n", "absent"},
      {"section without key",
       "; user settings\n[DeveloperSettings]\nEnableDebugServices=true\n\n[Reading]\nfont=Serif\n",
       "absent"},
      {"false",
       "[PowerOptions]\r\nForceWifiOn=true\r\n[DeveloperSettings]\r\nForceWifiOn = false\r\n# "
       "keep\r\n",
       "false"},
      {"true", "[DeveloperSettings]\nForceWifiOn=true\n[Network]\nscan=1", "true"},
  };
}

}  // namespace inkrelay::forcewifi::testing
