#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "forcewifi/config_document.h"
#include "platform/filesystem.h"
#include "platform/random.h"

namespace inkrelay::forcewifi {

// Errors a caller recognises through any wrapping. kConfigurationChanged
// (config_document.h) also reaches callers of Finalize.
inline constexpr base::Sentinel kMarkerNotFound{"force wifi lease marker not found"};
inline constexpr base::Sentinel kMarkerInvalid{"force wifi lease marker is invalid"};
inline constexpr base::Sentinel kAlreadyRestoring{"force wifi lease is already restoring"};
inline constexpr base::Sentinel kConfigurationMismatch{
    "force wifi configuration does not match the required value"};
inline constexpr base::Sentinel kPersistenceBarrier{"force wifi persistence barrier failed"};

using ForceWifiLeasePhase = std::string;
inline constexpr std::string_view kPhasePrepared = "PREPARED";
inline constexpr std::string_view kPhaseActive = "ACTIVE";
inline constexpr std::string_view kPhaseRestoring = "RESTORING";

// The durable record of a lease: the owner's value before anything changed and
// the phase the session is in. Stored as indented JSON with these five members.
struct ForceWifiLeaseMarker {
  int64_t Version = 0;
  ForceWifiLeasePhase Phase;
  ForceWifiConfigValue Original;
  bool OriginalDeveloperSectionPresent = false;
  bool ProjectAddedForceWifiKey = false;

  bool operator==(const ForceWifiLeaseMarker&) const = default;
};

// The marker's invariants; the first one broken fails with kMarkerInvalid.
base::Error validateForceWifiLeaseMarker(const ForceWifiLeaseMarker& m);

// The marker's file text: two-space indented JSON and a line feed.
std::string EncodeForceWifiLeaseMarker(const ForceWifiLeaseMarker& m);
// Strict reading of the file text: one JSON object with only the five members and
// nothing but white space after it, then the invariants. Fails with kMarkerInvalid.
base::Result<ForceWifiLeaseMarker> DecodeForceWifiLeaseMarker(std::string_view text);

// How the lease makes files durable. Tests pass failing ones; without them the
// lease uses persistForceWifiPathAndDirectory and persistForceWifiDirectory.
struct ForceWifiPersistence {
  std::function<base::Error(const std::string& path)> PathAndDirectory;
  std::function<base::Error(const std::string& directory)> Directory;
};

// The lease over the e-reader's ForceWifiOn setting. Each operation is one short
// step that can be repeated after any failure or crash; every refusal leaves both
// files as they were (a rewrite that succeeded before a later step failed stays).
// Errors carry the sentinels above. Not safe for concurrent use: one process runs
// one operation; a concurrent writer of the configuration file is detected by
// Finalize's byte comparison. The file system and random source must outlive it.
class ForceWifiLease {
 public:
  ForceWifiLease(platform::FileSystem& fs, platform::Random& random, std::string configPath,
                 std::string markerPath,
                 std::optional<ForceWifiPersistence> persistence = std::nullopt);

  // The current marker; kMarkerNotFound when there is none.
  base::Result<ForceWifiLeaseMarker> ReadMarker();
  // Records the owner's value in a PREPARED marker; an existing PREPARED or ACTIVE
  // marker is flushed again and returned; RESTORING is refused.
  base::Result<ForceWifiLeaseMarker> Prepare();
  // Confirms that the file says true and moves to ACTIVE.
  base::Result<ForceWifiLeaseMarker> MarkActive();
  // Moves any phase to RESTORING; the configuration file is not read.
  base::Result<ForceWifiLeaseMarker> BeginFinish();
  // In RESTORING: whether the setting must be switched back to true, or to false.
  base::Result<bool> OriginalIsTrue();
  base::Result<bool> OriginalIsFalse();
  // In RESTORING: checks that the file holds the owner's value again, removes the
  // lines the lease added, makes the file durable and deletes the marker.
  base::Error Finalize();

 private:
  base::Error validatePaths() const;
  base::Result<ForceWifiLeaseMarker> readMarker();
  base::Result<ForceWifiLeaseMarker> readRestoringMarker(std::string_view operation);
  base::Error storeMarker(const ForceWifiLeaseMarker& m);
  base::Error persistPathAndDirectory(const std::string& path);
  base::Error persistDirectory(const std::string& directory);
  base::Error restoreConfig(const ForceWifiLeaseMarker& m);

  platform::FileSystem& fs_;
  platform::Random& random_;
  std::string configPath_;
  std::string markerPath_;
  std::optional<ForceWifiPersistence> persistence_;
};

}  // namespace inkrelay::forcewifi
