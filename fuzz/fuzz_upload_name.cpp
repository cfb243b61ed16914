// The name of an uploaded book, straight from the request's query.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "receiver/upload_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  auto valid = inkrelay::receiver::ValidateUploadName(name);
  // An accepted name is used as a file name inside the staging directory.
  if (!valid) return 0;
  if (*valid != name || valid->empty() || *valid == "." || *valid == "..") __builtin_trap();
  for (unsigned char c : *valid) {
    if (c == '/' || c < 0x20 || c == 0x7f) __builtin_trap();
  }
  return 0;
}
