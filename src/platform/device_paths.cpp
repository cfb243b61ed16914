/*
 * Builds the default path set by joining fixed relative locations onto a storage root and a system
 * root. Device passes an empty system root, so system paths come out absolute, such as
 * "/sys/power/wake_lock".
 */
#include "platform/device_paths.h"

namespace inkrelay::platform {

DevicePaths DevicePaths::Device() { return Under("/mnt/onboard", ""); }

DevicePaths DevicePaths::Under(const std::string& storage, const std::string& system) {
  DevicePaths p;
  // PlaceInstallRoot also sets RunDirectory, StagingRoot and FBInk, so they always sit below
  // InstallRoot.
  p.PlaceInstallRoot(storage + "/.adds/inkrelay");
  p.Library = storage + "/Books/QuillPost";
  p.VersionFile = storage + "/.kobo/version";
  p.EReaderConfig = storage + "/.kobo/Kobo/Kobo eReader.conf";
  p.WakeLock = system + "/sys/power/wake_lock";
  p.WakeUnlock = system + "/sys/power/wake_unlock";
  p.WifiInterface = system + "/sys/class/net/wlan0";
  p.ResolverConfig = system + "/etc/resolv.conf";
  return p;
}

void DevicePaths::PlaceInstallRoot(const std::string& root) {
  InstallRoot = root;
  RunDirectory = root + "/run";
  StagingRoot = root + "/staging";
  FBInk = root + "/third-party/fbink";
}

}  // namespace inkrelay::platform
