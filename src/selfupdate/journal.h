#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "selfupdate/bundle.h"

namespace inkrelay::selfupdate {

// The phases of an update workspace, in the order an installation passes them.
inline constexpr std::string_view kPhasePrepared = "prepared";
inline constexpr std::string_view kPhaseApplying = "applying";
inline constexpr std::string_view kPhaseProbation = "probation";
inline constexpr std::string_view kPhaseCommitted = "committed";
inline constexpr std::string_view kPhaseRolledBack = "rolled-back";

// The durable record of one update in the workspace.
struct Journal {
  int64_t Schema = 1;
  std::string ID;     // 32 hexadecimal digits
  std::string Phase;  // one of the phases above
  selfupdate::Manifest Manifest;
  std::string PreviousVersion;
  std::array<std::string, 3> Old;  // digests of the targets when staged
  std::array<std::string, 3> New;  // digests of the staged new files
};

// The public view of a workspace.
struct Summary {
  std::string ID;
  std::string Phase;
  std::string Version;
  std::string PreviousVersion;
  int64_t Bytes = 0;

  bool operator==(const Summary&) const = default;
};

// The journal's one encoding: compact JSON, members in field order.
std::string EncodeJournal(const Journal& j);
// Reads a journal with unknown members refused and accepts it only when all
// its rules hold: schema 1, a 32-digit hexadecimal ID, a known phase, a valid
// manifest and previous version, six lower-case SHA-256 digests and New[0]
// equal to the manifest's. Anything else is kUpdateStateNeedsReview.
base::Result<Journal> DecodeJournal(std::string_view text);

Summary SummaryOf(const Journal& j);
// The summary as the API sends it: "id", "phase", "version",
// "previousVersion", "bytes", in that order.
base::OrderedJson SummaryJSON(const Summary& s);

}  // namespace inkrelay::selfupdate
