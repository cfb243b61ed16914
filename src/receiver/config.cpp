/*
 * Completes and checks the receiver's configuration. applyDefaults replaces zero or empty fields
 * with their defaults in place, and validateConfig then reports the first value that is still
 * unusable, so the two are meant to run in that order. Some defaults build on others set earlier
 * in applyDefaults, so the order of its steps matters. validateConfig resolves the upload and
 * library directories through AbsolutePath before comparing them.
 */
#include "receiver/config.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/paths.h"
#include "base/text.h"
#include "build_config.h"
#include "net/url.h"

namespace inkrelay::receiver {

using base::Error;
using base::Fail;
using base::Result;

std::string DefaultPublicOrigin() { return std::string("https://") + buildconfig::kPublicHost; }

std::shared_ptr<const base::Logger> DiscardLogger() {
  // The sink ignores every line it is given.
  return std::make_shared<const base::Logger>("", true, [](std::string_view) {});
}

void applyDefaults(Config& config) {
  // Only an exact zero is replaced; a negative duration or MaxBytes is kept so validateConfig can
  // refuse it.
  if (config.CompletionGrace == std::chrono::nanoseconds::zero())
    config.CompletionGrace = kDefaultCompletionGrace;
  if (config.Device.Model.empty()) config.Device.Model = kUnknownModel;
  // Runs after the model's default, so a device with neither name nor model gets the unknown-model
  // text as its name.
  if (config.Device.Name.empty()) config.Device.Name = config.Device.Model;
  if (config.ListenAddress.empty()) config.ListenAddress = kDefaultListenAddress;
  if (!config.Logger) config.Logger = DiscardLogger();
  if (config.MaxBytes == 0) config.MaxBytes = kDefaultMaxBytes;
  if (config.MinFreeBytes == 0) config.MinFreeBytes = kDefaultMinFreeBytes;
  // Derived only when a status file is set: /run/x/status.env gives /run/x/pairing.png. Without a
  // status file the image file stays empty, and validateConfig reports it as required.
  if (config.PairingImageFile.empty() && !config.StatusFile.empty()) {
    config.PairingImageFile = base::JoinPath(base::DirPath(config.StatusFile), "pairing.png");
  }
  if (config.PublicOrigin.empty()) config.PublicOrigin = DefaultPublicOrigin();
  // Runs after the origin's default, so the URL is the effective origin plus a trailing slash.
  if (config.PublicURL.empty()) config.PublicURL = config.PublicOrigin + "/";
  if (config.SessionTTL == std::chrono::nanoseconds::zero()) config.SessionTTL = kDefaultSessionTTL;
  if (config.UploadIdleTimeout == std::chrono::nanoseconds::zero()) {
    config.UploadIdleTimeout = kDefaultUploadIdleTimeout;
  }
}

Result<std::string> AbsolutePath(const std::string& path) {
  if (path.starts_with('/')) return base::CleanPath(path);
  char buf[PATH_MAX];
  // A getcwd failure is returned as an error instead of a path, for example when the working
  // directory does not fit in PATH_MAX.
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(base::ErrnoError("getwd", errno));
  return base::JoinPath(buf, path);
}

Error validateConfig(const Config& config) {
  if (config.MaxBytes <= 0) return Error::Text("max bytes must be positive");
  if (config.CompletionGrace <= std::chrono::nanoseconds::zero()) {
    return Error::Text("completion grace must be positive");
  }
  if (config.SessionTTL <= std::chrono::nanoseconds::zero())
    return Error::Text("session TTL must be positive");
  if (config.UploadIdleTimeout <= std::chrono::nanoseconds::zero()) {
    return Error::Text("upload idle timeout must be positive");
  }
  // Checked in this order, so the first empty entry listed is the one reported.
  const std::pair<const char*, const std::string*> required[] = {
      {"library dir", &config.LibraryDirectory}, {"pairing image file", &config.PairingImageFile},
      {"session file", &config.SessionFile},     {"status file", &config.StatusFile},
      {"upload dir", &config.UploadDirectory},
  };
  for (const auto& [label, value] : required) {
    if (value->empty()) return Error::Text(std::string(label) + " is required");
  }
  auto upload = AbsolutePath(config.UploadDirectory);
  if (!upload) return Error::Wrap("resolve upload dir", upload.error());
  auto library = AbsolutePath(config.LibraryDirectory);
  if (!library) return Error::Wrap("resolve library dir", library.error());
  // Compared only after both paths are resolved, so relative and absolute spellings of one
  // directory are both caught.
  if (base::directoriesOverlap(*upload, *library)) {
    return Error::Text("upload and library directories must not overlap");
  }
  auto origin = net::ParseURL(config.PublicOrigin);
  // A trailing slash leaves a non-empty path and is refused, as are a scheme other than https, an
  // empty host and a string that does not parse.
  if (!origin || origin->Scheme != "https" || origin->Host.empty() || !origin->Path.empty()) {
    return Error::Text("public origin must be an HTTPS origin: " +
                       base::Quote(config.PublicOrigin));
  }
  // An empty Error means the configuration passed.
  return {};
}

}  // namespace inkrelay::receiver
