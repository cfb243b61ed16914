// The e-reader's configuration file, which its own reading application writes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "forcewifi/config_document.h"

using namespace inkrelay::forcewifi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto doc = parseForceWifiDocument(bytes);
  if (!doc) return 0;
  // Removing the lease's lines only ever removes: the result is never longer.
  for (bool present : {false, true}) {
    if (removeLeaseOwnedForceWifi(*doc, present).size() > bytes.size()) __builtin_trap();
  }
  return 0;
}
