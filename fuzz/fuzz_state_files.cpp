// The JSON state files other processes (or a crash) may leave behind: the
// strict JSON reader itself, then the session file, the device identity, the
// lease marker, the update journal and the pairing sequence file. The first input byte picks the reader.
// Whatever a decoder accepts must survive its own encoder and decode again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "forcewifi/forcewifi_lease.h"
#include "pairing/identity.h"
#include "pairing/sequence.h"
#include "control/session_record.h"
#include "selfupdate/inventory.h"
#include "selfupdate/journal.h"

using namespace inkrelay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 7) {
    case 0:
      if (auto json = base::ParseStrictJSON(text)) (void)base::CompactJSON(*json);
      break;
    case 1:
      (void)selfupdate::uniqueJSON(text);
      break;
    case 2:
      if (auto session = control::ParseSessionRecord(text)) {
        if (!control::ParseSessionRecord(control::sessionFileText(*session))) __builtin_trap();
      }
      break;
    case 3:
      if (auto id = pairing::DecodeDeviceIdentity(text)) {
        if (!pairing::DecodeDeviceIdentity(pairing::EncodeDeviceIdentity(*id))) __builtin_trap();
      }
      break;
    case 4:
      if (auto m = forcewifi::DecodeForceWifiLeaseMarker(text)) {
        if (!forcewifi::DecodeForceWifiLeaseMarker(forcewifi::EncodeForceWifiLeaseMarker(*m))) {
          __builtin_trap();
        }
      }
      break;
    case 5:
      if (auto j = selfupdate::DecodeJournal(text)) {
        if (!selfupdate::DecodeJournal(selfupdate::EncodeJournal(*j))) __builtin_trap();
        (void)selfupdate::SummaryJSON(selfupdate::SummaryOf(*j));
      }
      break;
    case 6:
      // Whatever reservation is accepted must leave whole blocks below the limit.
      if (auto through = pairing::DecodePairingSequenceState(text, "abcdefghijklmnop")) {
        if (*through >= pairing::kPairingSequenceLimit ||
            *through % pairing::kPairingSequenceBlock != 0) {
          __builtin_trap();
        }
      }
      break;
  }
  return 0;
}
