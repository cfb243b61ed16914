// The drawing tool's screen-state output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "display/connection_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto canvas =
      inkrelay::display::parseDeviceCanvas(std::string_view(reinterpret_cast<const char*>(data), size));
  // Any canvas the parser accepts must have both sides between 400 and 4096 pixels; a dimension
  // outside that range traps the fuzzer.
  if (canvas && (canvas->Width < 400 || canvas->Width > 4096 || canvas->Height < 400 ||
                 canvas->Height > 4096)) {
    __builtin_trap();
  }
  return 0;
}
