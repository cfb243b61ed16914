// The e-reader's version file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "deviceprofile/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto profile =
      inkrelay::deviceprofile::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  // Only an accepted profile is rendered to JSON; nothing is checked about the result, only that
  // parsing and rendering finish.
  if (profile) (void)inkrelay::deviceprofile::ProfileJSON(*profile);
  return 0;
}
