#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/filesystem.h"
#include "platform/random.h"

namespace inkrelay::platform {

// Writes bytes to a temporary sibling ("<path>.<16 hex>.tmp"), created exclusively
// with perm, flushes it to storage, closes it and renames it over path. Any
// failure removes the temporary and returns the failure. The directory is not
// flushed: callers that need durability add persistForceWifiDirectory.
base::Error writeFileAtomically(FileSystem& fs, Random& random, const std::string& path,
                                std::string_view bytes, mode_t perm);

// Flushes a directory, then the whole file system holding it. EINVAL and
// EOPNOTSUPP from the directory fsync count as success. Error texts:
// "open directory for fsync: %w", "fsync directory: %w",
// "syncfs directory filesystem: %w", "close synced directory: %w".
base::Error persistForceWifiDirectory(FileSystem& fs, const std::string& directory);
// Flushes a file ("open file for fsync: %w", "fsync file: %w",
// "close fsynced file: %w"), then persistForceWifiDirectory on its directory.
base::Error persistForceWifiPathAndDirectory(FileSystem& fs, const std::string& path);
// syncfs(2) on the descriptor.
base::Error forceWifiSyncFS(FileSystem& fs, int fd);

// Creates directory and its missing parents with perm, as Go's os.MkdirAll: an
// existing directory (reached through links too) is success, an existing
// non-directory fails with ENOTDIR, and any status error other than "does not
// exist" is returned as it is. A directory someone else creates meanwhile counts
// as made.
base::Error MkdirAll(FileSystem& fs, const std::string& directory, mode_t perm);

// Reads a whole file of at most maxBytes; a larger one fails with
// "<path>: file exceeds <maxBytes> bytes". followLinks=false opens with
// O_NOFOLLOW and refuses anything but a regular file ("<path>: not a regular file").
base::Result<std::string> readFileBounded(FileSystem& fs, const std::string& path,
                                          int64_t maxBytes, bool followLinks = true);

// Base64url without padding of n random bytes; the source's error is returned.
base::Result<std::string> randomToken(Random& random, size_t n);
// 2n lower-case hexadecimal digits of n random bytes.
base::Result<std::string> randomHex(Random& random, size_t n);

}  // namespace inkrelay::platform
