#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"
#include "platform/filesystem.h"

namespace inkrelay::forcewifi {

// Reads from the descriptor until end of file or until limit bytes are in hand,
// so a caller can tell "more than limit" from "exactly limit" by asking for one
// byte more than it accepts.
base::Result<std::string> ReadUpTo(platform::FileSystem& fs, int fd, size_t limit);

}  // namespace inkrelay::forcewifi
