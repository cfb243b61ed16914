#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/flags.h"
#include "platform/device_paths.h"

namespace inkrelay::app {

// Every command-line flag, in the order of the usage listing.
struct Options {
  std::string selfUpdateBootstrap{};  // -self-update-bootstrap
  bool recoverSelfUpdate{};  // -recover-self-update
  std::string updateProbation{};  // -update-probation
  std::string pairingEndpoint{};  // -pairing-endpoint
  std::string pairingSequenceFile{};  // -pairing-sequence-file
  std::string listen{};  // -listen
  std::string advertiseHost{};  // -advertise-host
  std::string uploadDir{};  // -upload-dir
  std::string libraryDir{};  // -library-dir
  std::string sessionFile{};  // -session-file
  std::string statusFile{};  // -status-file
  std::string publicOrigin{};  // -public-origin
  std::string publicUrl{};  // -public-url
  std::string deviceId{};  // -device-id
  std::string deviceIdentityFile{};  // -device-identity-file
  std::string deviceIdFile{};  // -device-id-file
  std::string deviceModel{};  // -device-model
  std::string deviceName{};  // -device-name
  std::string pairingImageFile{};  // -pairing-image-file
  std::chrono::nanoseconds completionGrace{};  // -completion-grace
  int64_t maxBytes{};  // -max-bytes
  uint64_t minFreeBytes{};  // -min-free-bytes
  std::chrono::nanoseconds uploadIdleTimeout{};  // -upload-idle-timeout
  std::chrono::nanoseconds ttl{};  // -ttl
  std::chrono::nanoseconds networkWait{};  // -network-wait
  bool version{};  // -version
  bool deviceInfo{};  // -device-info
  std::string deviceAck{};  // -device-ack
  std::string deviceVersionFile{};  // -device-version-file
  bool keepReceiving{};  // -keep-receiving
  bool requestStop{};  // -request-stop
  bool connectionDisplay{};  // -connection-display
  bool displayOnDevice{};  // -display-on-device
  bool detectLanIp{};  // -detect-lan-ip
  std::string qrText{};  // -qr-text
  std::string forceWifiLeaseAction{};  // -force-wifi-lease-action
  std::string forceWifiConfigFile{};  // -force-wifi-config-file
  std::string forceWifiLeaseFile{};  // -force-wifi-lease-file
};

// Defines every flag on the set, bound to the fields of o, with its default and
// help text. publicOrigin is the build's public site origin; the paths'
// defaults are the device's locations in paths.
void defineFlags(base::FlagSet& flags, Options& o, const std::string& publicOrigin,
                 const platform::DevicePaths& paths);

}  // namespace inkrelay::app
