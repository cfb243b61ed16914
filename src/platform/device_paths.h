#pragma once

#include <string>

namespace inkrelay::platform {

// Every location on the device that the receiver uses by default, in one
// value: the flag defaults and the wiring of the executable read them from
// here, and nothing else names them. Tests build one below a temporary
// directory.
struct DevicePaths {
  std::string InstallRoot;     // the receiver's private directory
  std::string RunDirectory;    // session, status, pairing image, lease marker
  std::string StagingRoot;     // per-session upload staging
  std::string Library;         // where published batches appear
  std::string VersionFile;     // the e-reader's model and firmware
  std::string EReaderConfig;   // the e-reader's own configuration file
  std::string WakeLock;        // the kernel's timed wake-lock request file
  std::string WakeUnlock;      // and its release file
  std::string WifiInterface;   // the Wi-Fi interface's state and statistics
  std::string ResolverConfig;  // the system resolver's configuration
  std::string FBInk;           // the drawing program's directory (bin/, lib/)

  // The device's own locations.
  static DevicePaths Device();
  // The same layout with the e-reader's storage at storage and the system's
  // files (/sys, /etc) below system instead of "/".
  static DevicePaths Under(const std::string& storage, const std::string& system);

  // Sets the install root and the places that live below it.
  void PlaceInstallRoot(const std::string& root);

  // Files below the install root and the run directory.
  std::string SessionFile() const { return RunDirectory + "/session.json"; }
  std::string StatusFile() const { return RunDirectory + "/status.txt"; }
  std::string PairingImageFile() const { return RunDirectory + "/pairing.png"; }
  std::string ForceWifiLeaseFile() const { return RunDirectory + "/forcewifi-lease.json"; }
  std::string DeviceIdentityFile() const { return InstallRoot + "/device-identity.json"; }
  std::string DeviceIDFile() const { return InstallRoot + "/device-id"; }
  std::string PairingSequenceFile() const { return InstallRoot + "/pairing-sequence.json"; }
};

}  // namespace inkrelay::platform
