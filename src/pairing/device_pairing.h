#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "pairing/pairing_reporter.h"
#include "pairing/sequence.h"

namespace inkrelay::platform {
class Clock;
class FileSystem;
class Random;
}  // namespace inkrelay::platform

namespace inkrelay::pairing {

// Errors of the coordinator that callers tell apart.
inline constexpr base::Sentinel kPairingDisplayBusy{"pairing display busy"};
inline constexpr base::Sentinel kPairingNotReady{"pairing not ready"};
inline constexpr base::Sentinel kPairingDisplayTimeout{"pairing display timeout"};
inline constexpr base::Sentinel kPairingInvitationUnavailable{"pairing invitation unavailable"};

using EnrollFunc =
    std::function<base::Error(const base::Context&, const PairingEnrollmentConfig&)>;

struct DevicePairingConfig {
  std::string Endpoint;
  std::string IdentityFile;
  std::string SequenceFile;
  std::string Name;
  std::string Model;
  bool AllowLoopbackHTTP = false;
  std::function<PairingSnapshot()> Snapshot;
  std::function<void(const PairingInvitation&)> Invitation;  // optional
  std::function<void(std::string_view word)> Status;         // optional

  // Seams. Enroll unset means the real one (EnrollPairingDevice); the
  // transport, clock, random source and file system are required.
  EnrollFunc Enroll;
  TransportFactory Transport;
  std::shared_ptr<platform::Clock> Clock;
  std::shared_ptr<platform::Random> Random;
  std::shared_ptr<platform::FileSystem> FS;
  // The first wait between enrollment attempts; it doubles up to 60 s.
  std::chrono::nanoseconds RetryDelay = std::chrono::seconds(5);
};

// The pairing of one receiver run: the open identity and sequence, the
// enrollment with back-off, the reporter, and the latest invitation meant for
// the screen.
class DevicePairing {
 public:
  ~DevicePairing();
  DevicePairing(const DevicePairing&) = delete;
  DevicePairing& operator=(const DevicePairing&) = delete;

  // Enrolls (waiting 5, 10, 20, 40, 60, 60 ... s between failed attempts),
  // then runs the reporter until ctx ends; closes the sequence when it returns.
  // Ends quietly when the receiver is not available at the start. Errors:
  // "device pairing already started", "device enrollment rejected;
  // configuration or recovery required" (a 4xx other than 408 and 429), and
  // the reporter's.
  base::Error Run(const base::Context& ctx);

  // A fresh invitation for the screen: asks the reporter and waits for it until
  // ctx ends (the caller bounds the wait). One request at a time. Errors:
  // kPairingDisplayBusy, kPairingNotReady, kPairingDisplayTimeout,
  // kPairingInvitationUnavailable (expiring within 1 s, or no six-digit code).
  base::Result<PairingInvitation> FreshInvitation(const base::Context& ctx);
  bool RequestInvitation();
  // Closes the sequence, releasing its lock.
  base::Error Close();

  // The reporter's endpoint: scheme and host only. Pairing links start with it.
  const std::string& Endpoint() const;

 private:
  friend base::Result<std::unique_ptr<DevicePairing>> OpenDevicePairing(DevicePairingConfig config);
  DevicePairing() = default;
  void keepInvitation(const PairingInvitation& invitation);
  void status(std::string_view word) const;

  DevicePairingConfig config_;
  PairingEnrollmentConfig enrollment_;
  std::unique_ptr<PairingSequence> sequence_;
  std::unique_ptr<PairingReporter> reporter_;
  std::atomic<bool> running_{false};

  std::mutex displayMu_;
  std::mutex invitationMu_;
  // One-shot signals: a fired one is replaced by a fresh one.
  struct Changed {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  PairingInvitation latest_;                              // Guarded by invitationMu_.
  std::shared_ptr<Changed> changed_ = std::make_shared<Changed>();  // Guarded by invitationMu_.
};

// Opens identity and sequence and builds the coordinator. Errors: "invalid
// pairing state paths" (a path empty or both the same, before any file is
// touched), "pairing state unavailable; explicit recovery required", "invalid
// device pairing configuration" (the reporter refused the configuration).
base::Result<std::unique_ptr<DevicePairing>> OpenDevicePairing(DevicePairingConfig config);

}  // namespace inkrelay::pairing
