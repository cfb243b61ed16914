#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "pairing/identity.h"
#include "platform/filesystem.h"
#include "platform/random.h"

namespace inkrelay::pairing {

// Numbers are reserved in blocks of this size, each block written durably
// before any of its numbers is handed out.
inline constexpr uint64_t kPairingSequenceBlock = 256;
// Reservations stay below 2^53 so that every number survives a trip through a
// JSON number on the service's side.
inline constexpr uint64_t kPairingSequenceLimit = uint64_t{1} << 53;
// The largest sequence file that is read.
inline constexpr size_t kMaxPairingSequenceBytes = 4096;

// Releases a lock taken by lockPairingSequence; returns the close's result.
using PairingSequenceUnlock = std::function<base::Error()>;

// Opens (creating with mode 0600 when missing) the lock file and takes an
// exclusive flock on it without waiting. Another holder, in this process or
// another, makes it fail with the file system's flock error unchanged
// ("flock: resource temporarily unavailable"). The lock lasts until the
// returned function is called; fs must outlive it.
base::Result<PairingSequenceUnlock> lockPairingSequence(platform::FileSystem& fs,
                                                        const std::string& lockPath);

// The persistent counter that numbers every report sent to the pairing
// service. A number is never handed out twice, across crashes and restarts
// included: Next reserves the next block of kPairingSequenceBlock numbers in
// the file, durably, before the first of them leaves, and an opening starts
// after the whole stored reservation. The cross-process lock is held from the
// opening until Close (or destruction). Thread-safe; fs and random must
// outlive the sequence.
class PairingSequence {
 public:
  ~PairingSequence();
  PairingSequence(const PairingSequence&) = delete;
  PairingSequence& operator=(const PairingSequence&) = delete;

  // The next number, from 1 up to 2^53 - 256. Errors: "pairing sequence
  // unavailable" (closed, or an earlier reservation failed), "pairing sequence
  // exhausted", "pairing sequence reservation failed" (the file could not be
  // written), "pairing sequence persistence unconfirmed" (it could not be
  // flushed). Any reservation failure leaves the sequence unavailable until it
  // is closed and opened again.
  base::Result<uint64_t> Next();
  // Releases the lock; a second call does nothing and succeeds.
  base::Error Close();

  // The highest number reserved in the file as last written by this process.
  uint64_t ReservedThrough() const;

 private:
  friend base::Result<std::unique_ptr<PairingSequence>> OpenPairingSequence(
      platform::FileSystem&, platform::Random&, const std::string&, const std::string&);
  PairingSequence(platform::FileSystem& fs, platform::Random& random, std::string path,
                  std::string deviceID, uint64_t reservedThrough, PairingSequenceUnlock unlock);

  platform::FileSystem& fs_;
  platform::Random& random_;
  const std::string path_;
  const std::string deviceID_;
  mutable std::mutex mu_;
  uint64_t reservedThrough_;  // Guarded by mu_.
  uint64_t next_;             // Guarded by mu_.
  PairingSequenceUnlock unlock_;  // Guarded by mu_.
  bool closed_ = false;       // Guarded by mu_.
  bool failed_ = false;       // Guarded by mu_.
};

// Creates a fresh sequence file ({"version":1,"deviceId":…,"reservedThrough":0},
// mode 0600, its directory created with mode 0700) under the lock, then flushes
// it and its directory durably. An existing file is an error. Errors: "invalid
// pairing sequence configuration" (a bad device id or an empty path), the
// lock's error, and the file system's errors.
base::Error InitializePairingSequence(platform::FileSystem& fs, const std::string& path,
                                      const std::string& deviceID);

// The reservation stored in a sequence file's bytes (at most
// kMaxPairingSequenceBytes of them) for the device deviceID, with the decoding
// errors OpenPairingSequence names below.
base::Result<uint64_t> DecodePairingSequenceState(std::string_view bytes,
                                                  const std::string& deviceID);

// Takes the lock and reads the sequence file; the lock stays held by the
// returned sequence and is released on every failure. Errors: "invalid pairing
// sequence configuration", the lock's error unchanged, the file system's
// errors, "pairing sequence must be a regular file", "invalid pairing sequence
// state" (oversized, undecodable, an unknown member, a version other than 1 or
// another device's id), "invalid pairing sequence reservation" (missing, null,
// not a multiple of 256 or not below 2^53), "trailing pairing sequence data".
base::Result<std::unique_ptr<PairingSequence>> OpenPairingSequence(platform::FileSystem& fs,
                                                                   platform::Random& random,
                                                                   const std::string& path,
                                                                   const std::string& deviceID);

// The identity and the open sequence of one pairing run.
struct DevicePairingState {
  deviceIdentity Identity;
  std::unique_ptr<PairingSequence> Sequence;
};

// Opens identity and sequence together for the pairing coordinator: the
// identity file must be a regular file that decodes and validates; a missing
// sequence file is created only while the identity is not yet marked
// pairing-initialised (otherwise numbers could repeat); the identity is then
// marked, rewritten atomically when the mark is new, and flushed durably.
// Every failure is the one error "pairing state unavailable; explicit recovery
// required", and leaves the sequence closed.
base::Result<DevicePairingState> openDevicePairingState(platform::FileSystem& fs,
                                                        platform::Random& random,
                                                        const std::string& identityPath,
                                                        const std::string& sequencePath);

}  // namespace inkrelay::pairing
