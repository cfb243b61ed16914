/*
 * Checks the flag defaults and the path layout. One test defines the flags on a fresh Options,
 * parses no arguments and compares each path field with a literal device location. The other
 * builds DevicePaths below a directory and requires every path to stay inside it.
 */
#include "app/options.h"

#include <sstream>

#include <gtest/gtest.h>

namespace inkrelay::app {
namespace {

// Every path flag defaults to the device's own location, exactly as the
// e-reader, its menu and the kernel expect them.
TEST(OptionsTest, PathDefaultsAreTheDeviceLocations) {
  Options o;
  std::ostringstream out;
  // Usage and error output go to a string stream, so a failed parse writes nothing to the
  // terminal.
  base::FlagSet flags("inkrelayd", out);
  defineFlags(flags, o, "https://books.example", platform::DevicePaths::Device());
  // With no arguments Parse must succeed, and every field then keeps its default.
  ASSERT_FALSE(flags.Parse({}));
  const std::pair<std::string, std::string> cases[] = {
      {o.pairingSequenceFile, "/mnt/onboard/.adds/inkrelay/pairing-sequence.json"},
      {o.uploadDir, "/mnt/onboard/.adds/inkrelay/staging"},
      {o.libraryDir, "/mnt/onboard/Books/QuillPost"},
      {o.sessionFile, "/mnt/onboard/.adds/inkrelay/run/session.json"},
      {o.statusFile, "/mnt/onboard/.adds/inkrelay/run/status.txt"},
      {o.deviceIdentityFile, "/mnt/onboard/.adds/inkrelay/device-identity.json"},
      {o.deviceIdFile, "/mnt/onboard/.adds/inkrelay/device-id"},
      {o.pairingImageFile, "/mnt/onboard/.adds/inkrelay/run/pairing.png"},
      {o.deviceVersionFile, "/mnt/onboard/.kobo/version"},
      {o.forceWifiConfigFile, "/mnt/onboard/.kobo/Kobo/Kobo eReader.conf"},
      {o.forceWifiLeaseFile, "/mnt/onboard/.adds/inkrelay/run/forcewifi-lease.json"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  // These locations have no flag, so they are checked on DevicePaths itself.
  platform::DevicePaths device = platform::DevicePaths::Device();
  EXPECT_EQ(device.WakeLock, "/sys/power/wake_lock");
  EXPECT_EQ(device.WakeUnlock, "/sys/power/wake_unlock");
  EXPECT_EQ(device.WifiInterface, "/sys/class/net/wlan0");
  EXPECT_EQ(device.ResolverConfig, "/etc/resolv.conf");
  EXPECT_EQ(device.FBInk, "/mnt/onboard/.adds/inkrelay/third-party/fbink");
}

// A device laid out below a test directory keeps every default inside it.
TEST(OptionsTest, DevicePathsBelowADirectoryStayInside) {
  platform::DevicePaths p = platform::DevicePaths::Under("/tmp/x", "/tmp/x/system");
  for (const std::string& path :
       {p.InstallRoot, p.RunDirectory, p.StagingRoot, p.Library, p.VersionFile, p.EReaderConfig,
        p.WakeLock, p.WakeUnlock, p.WifiInterface, p.ResolverConfig, p.FBInk, p.SessionFile(),
        p.PairingSequenceFile()}) {
    // The trailing slash matters. A path under a sibling such as "/tmp/xy" would fail this check.
    EXPECT_TRUE(path.starts_with("/tmp/x/")) << path;
  }
}

}  // namespace
}  // namespace inkrelay::app
