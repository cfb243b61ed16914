// The bodies of the pairing service's replies as the enrollment and the
// reporter read them: the first input byte picks the reply (enrollment,
// heartbeat, invitation, stop, or a heartbeat's refusal with status 400).
// Whatever a reader accepts must hold what its contract promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "pairing/pairing_replies.h"

using namespace inkrelay;

namespace {

constexpr std::string_view kDeviceID = "dev_0123456789abcdef";

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void report(std::string_view kind, std::string_view body) {
  auto r = pairing::DecodePairingReportReply(kind, body);
  if (!r) return;
  check(r->PairToken.empty() || pairing::URLSafeToken(r->PairToken, 43, 43));
  check(r->ShortCode.empty() ||
        (!r->PairToken.empty() && r->ShortCode.size() == 6 &&
         std::all_of(r->ShortCode.begin(), r->ShortCode.end(),
                     [](char c) { return c >= '0' && c <= '9'; })));
  if (kind == "heartbeat") check(r->Accepted);
  if (kind == "invitation") check(r->Accepted && !r->PairToken.empty());
  if (kind == "stop") check(r->Stopped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      // An accepted enrollment names this device.
      if (!pairing::DecodeEnrollmentReply(body, kDeviceID)) {
        auto v = base::ParseStrictJSON(body);
        check(v && v->is_object() && v->value("deviceId", "") == kDeviceID);
      }
      break;
    case 1:
      report("heartbeat", body);
      break;
    case 2:
      report("invitation", body);
      break;
    case 3:
      report("stop", body);
      break;
    case 4:
      (void)pairing::InvalidSessionRefusal(body);
      break;
  }
  return 0;
}
