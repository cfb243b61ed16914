// The installation's payload inventory and install receipt, as found on the
// device when an update is applied: "inventory<NUL>receipt" beside a valid
// verified manifest.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "selfupdate/inventory.h"
#include "selfupdate/update_fixture.h"

using namespace inkrelay::selfupdate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto key = fixture::TestOnlySigningKey();
  static const std::string payload = fixture::ArmExecutable(4096, 'x');
  static const Manifest manifest = fixture::ManifestFor(key, payload, "9.9.9", 999);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\0');
  std::array<std::string, 3> current = {
      "", std::string(input.substr(0, cut)),
      cut == std::string_view::npos ? std::string() : std::string(input.substr(cut + 1))};
  auto update = updateInventory(current, manifest, std::chrono::system_clock::time_point());
  if (update) {
    // The rewritten documents must be readable by the next update.
    if (uniqueJSON(update->contents[1]) || uniqueJSON(update->contents[2])) __builtin_trap();
  }
  return 0;
}
