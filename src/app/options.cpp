/*
 * Registers every command-line flag on a FlagSet, binding each one to a field of Options. After
 * Parse, each field holds either the parsed value or the default given here. Path defaults come
 * from the DevicePaths passed in, and the public origin comes from the caller. No value is checked
 * here, so defineFlags must run before Parse, and o must outlive the set.
 */
#include "app/options.h"

namespace inkrelay::app {

using namespace std::chrono_literals;

void defineFlags(base::FlagSet& flags, Options& o, const std::string& publicOrigin,
                 const platform::DevicePaths& paths) {
  flags.StringVar(&o.selfUpdateBootstrap, "self-update-bootstrap", "", "USB-installed receiver update bootstrap ABI");
  flags.BoolVar(&o.recoverSelfUpdate, "recover-self-update", false, "recover an interrupted receiver-only update with no running receiver");
  flags.StringVar(&o.updateProbation, "update-probation", "", "private update coordinator probation nonce");
  // Empty is the default, and per the help text that leaves pairing reporting off.
  flags.StringVar(&o.pairingEndpoint, "pairing-endpoint", "", "optional HTTPS pairing service; empty keeps pairing reporting disabled");
  flags.StringVar(&o.pairingSequenceFile, "pairing-sequence-file", paths.PairingSequenceFile(), "private persistent pairing sequence; never automatically reset");
  // The default listens on every IPv4 interface at port 8181.
  flags.StringVar(&o.listen, "listen", "0.0.0.0:8181", "HTTP listen address");
  flags.StringVar(&o.advertiseHost, "advertise-host", "", "LAN IPv4 address advertised to browsers");
  flags.StringVar(&o.uploadDir, "upload-dir", paths.StagingRoot, "hidden root directory used for per-session staging");
  flags.StringVar(&o.libraryDir, "library-dir", paths.Library, "visible directory where completed batches are published for Nickel");
  flags.StringVar(&o.sessionFile, "session-file", paths.SessionFile(), "private JSON session file");
  flags.StringVar(&o.statusFile, "status-file", paths.StatusFile(), "human-readable status file");
  flags.StringVar(&o.publicOrigin, "public-origin", publicOrigin, "allowed public application origin");
  flags.StringVar(&o.publicUrl, "public-url", publicOrigin + "/", "public application URL used for pairing links");
  // An empty value means an identifier is generated for this run only, per the help text.
  flags.StringVar(&o.deviceId, "device-id", "", "device identifier; generated for this run when empty");
  flags.StringVar(&o.deviceIdentityFile, "device-identity-file", paths.DeviceIdentityFile(), "persistent private device identity file");
  flags.StringVar(&o.deviceIdFile, "device-id-file", paths.DeviceIDFile(), "legacy device identifier file used only for migration");
  flags.StringVar(&o.deviceModel, "device-model", "", "reported model override; empty detects .kobo/version");
  flags.StringVar(&o.deviceName, "device-name", "", "reported display name");
  flags.StringVar(&o.pairingImageFile, "pairing-image-file", paths.PairingImageFile(), "private pairing QR PNG written for an optional local display helper");
  // The duration defaults come from chrono literals: 5 seconds of grace, 75 seconds of upload
  // idleness, a one-hour session and no network wait.
  flags.DurationVar(&o.completionGrace, "completion-grace", 5s, "delay before shutdown after a completed batch");
  // The default 524288000 is 500 × 1024 × 1024 bytes per file.
  flags.Int64Var(&o.maxBytes, "max-bytes", 524288000, "maximum bytes per file");
  // The default 67108864 is 64 × 1024 × 1024 bytes kept free after a known-length upload.
  flags.Uint64Var(&o.minFreeBytes, "min-free-bytes", 67108864, "minimum free bytes retained after a known-length upload");
  flags.DurationVar(&o.uploadIdleTimeout, "upload-idle-timeout", 75s, "maximum time an upload may receive no new bytes");
  flags.DurationVar(&o.ttl, "ttl", 1h, "session lifetime");
  // Zero is the default, so nothing waits for a LAN address unless this flag is given.
  flags.DurationVar(&o.networkWait, "network-wait", 0s, "maximum time to wait for a usable LAN IPv4 address");
  flags.BoolVar(&o.version, "version", false, "print version and exit");
  flags.BoolVar(&o.deviceInfo, "device-info", false, "print read-only model/firmware information; never includes hardware serial");
  // In RunMode a non-empty value alone selects the acknowledgement mode, ahead of -request-stop
  // and every later entry.
  flags.StringVar(&o.deviceAck, "device-ack", "", "draw one bounded start/finish acknowledgement using current display geometry");
  flags.StringVar(&o.deviceVersionFile, "device-version-file", paths.VersionFile, "Kobo version file used for model detection");
  flags.BoolVar(&o.keepReceiving, "keep-receiving", false, "keep receiving identified batches until manual stop or idle expiry");
  flags.BoolVar(&o.requestStop, "request-stop", false, "atomically refuse active transfers or close local receiver admission");
  flags.BoolVar(&o.connectionDisplay, "connection-display", false, "fetch a fresh adding code from the local Receiver and write its private QR image");
  // Read only by the connection-display mode. On its own it selects no mode.
  flags.BoolVar(&o.displayOnDevice, "display-on-device", false, "schedule Receiver-owned bounded QR drawing after the native modal");
  flags.BoolVar(&o.detectLanIp, "detect-lan-ip", false, "print each currently usable LAN IPv4 address and exit");
  // A non-empty value selects the text QR mode unless an earlier mode in RunMode's table also
  // matches.
  flags.StringVar(&o.qrText, "qr-text", "", "render a short URL as a NickelMenu-compatible text QR code and exit");
  flags.StringVar(&o.forceWifiLeaseAction, "force-wifi-lease-action", "", "run one bounded ForceWifi lease action and exit");
  flags.StringVar(&o.forceWifiConfigFile, "force-wifi-config-file", paths.EReaderConfig, "Kobo configuration used by ForceWifi lease actions");
  flags.StringVar(&o.forceWifiLeaseFile, "force-wifi-lease-file", paths.ForceWifiLeaseFile(), "persistent ForceWifi lease recovery marker");
}

}  // namespace inkrelay::app
