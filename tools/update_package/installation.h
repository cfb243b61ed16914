#pragma once

// The USB installation's two documents, made from the files of a release
// folder, and the check that the receiver's update manager accepts the folder.

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/clock.h"
#include "platform/filesystem.h"
#include "platform/random.h"

namespace inkrelay::updatepackage {

// The folder inside a release that the user copies onto the e-reader's
// storage root; the executable's path inside the release starts with it.
inline constexpr std::string_view kCopyToRootFolder = "复制到Kobo根目录";
// The receiver's install directory, relative to the storage root.
inline constexpr std::string_view kInstallDirectory = ".adds/inkrelay";

// Writes documentation/receiver-payload.json and install-receipt.json below
// storageRoot's install directory: the inventory records version and the
// executable's digest and lists the install directory's files; the receipt
// lists every file below storageRoot with its digest, under deviceKey (64
// lower-case hexadecimal digits). Files must be plain (no links).
base::Error WriteInstallation(platform::FileSystem& fs, platform::Clock& clock,
                              const std::string& storageRoot, const std::string& version,
                              const std::string& deviceKey);

// Succeeds when the update manager, trusting publicKey, stages the package
// against a copy of storageRoot's installed files, and every file the receipt
// lists below storageRoot has the recorded digest. Returns what it checked.
base::Result<std::vector<std::string>> CheckInstallation(platform::FileSystem& fs,
                                                         platform::Random& random,
                                                         platform::Clock& clock,
                                                         const std::string& storageRoot,
                                                         const std::vector<uint8_t>& publicKey,
                                                         const std::string& packagePath);

}  // namespace inkrelay::updatepackage
