#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "control/session_record.h"
#include "display/fbink.h"

namespace inkrelay::selfupdate {
class Manager;
}

namespace inkrelay::receiver {

// The device as reported to browsers and written in the session file.
using control::DeviceInfo;

// The receiver's configuration: filled by the command line and the run loop,
// completed by applyDefaults and copied into the Server by Start.
struct Config {
  std::shared_ptr<selfupdate::Manager> Updater;
  bool UpdateRuntimeReady = false;
  std::string UpdateProbation;
  display::DrawQRCodeFunc DrawQRCode;
  bool KeepReceiving = false;
  std::string ReceiverVersion;
  std::string AdvertiseHost;
  std::vector<std::string> AllowedOrigins;
  std::chrono::nanoseconds CompletionGrace{0};
  DeviceInfo Device;
  std::string DeviceIdentityFile;
  std::string DeviceIDFile;
  std::string ListenAddress;
  std::shared_ptr<const base::Logger> Logger;
  int64_t MaxBytes = 0;
  uint64_t MinFreeBytes = 0;
  std::string PairingImageFile;
  std::string PublicOrigin;
  std::string PublicURL;
  std::string LibraryDirectory;
  std::string SessionFile;
  std::chrono::nanoseconds SessionTTL{0};
  std::string StatusFile;
  std::string UploadDirectory;
  std::chrono::nanoseconds UploadIdleTimeout{0};
};

inline constexpr std::chrono::nanoseconds kDefaultCompletionGrace = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kDefaultSessionTTL = std::chrono::hours(1);
inline constexpr std::chrono::nanoseconds kDefaultUploadIdleTimeout = std::chrono::seconds(75);
inline constexpr char kDefaultListenAddress[] = "0.0.0.0:8181";
inline constexpr int64_t kDefaultMaxBytes = 524288000;
inline constexpr uint64_t kDefaultMinFreeBytes = 67108864;
inline constexpr char kUnknownModel[] = "Unknown Kobo";

// The public web application's origin: https and the host fixed at build time.
std::string DefaultPublicOrigin();

// A logger that drops every line: the server's logger when none is configured.
std::shared_ptr<const base::Logger> DiscardLogger();

// Fills every zero field of the configuration with its default, in place.
void applyDefaults(Config& config);

// Checks a configuration after applyDefaults; the first problem found is returned.
base::Error validateConfig(const Config& config);

// The absolute, cleaned form of a path, relative ones taken against the working
// directory.
base::Result<std::string> AbsolutePath(const std::string& path);

}  // namespace inkrelay::receiver
