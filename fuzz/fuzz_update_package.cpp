// An uploaded update package through Verify. The first input byte picks the
// form: the raw package as uploaded (almost always stopped at the signature),
// or a header and payload that the fuzzer signs with the test-only key, so
// that the header's decoding and the payload's checks past the signature are
// reached too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "selfupdate/bundle.h"
#include "selfupdate/update_fixture.h"

using namespace inkrelay::selfupdate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto key = fixture::TestOnlySigningKey();
  static const KeyMap keys = fixture::TrustedKeys(key);
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string package;
  if (data[0] & 1) {
    // "header<NUL>payload"
    size_t cut = input.find('\0');
    std::string_view header = input.substr(0, cut);
    std::string_view payload = cut == std::string_view::npos ? "" : input.substr(cut + 1);
    package = fixture::PackageWithHeader(key, header, payload);
  } else {
    package = std::string(input);
  }
  StringReader reader(package);
  DiscardWriter sink;
  VerifyResult result = Verify(reader, sink, keys, data[0] >> 1, kUpdateBootstrap);
  if (!result.error) {
    // What passes is a valid manifest for this device.
    if (validate(result.manifest)) __builtin_trap();
  }
  return 0;
}
