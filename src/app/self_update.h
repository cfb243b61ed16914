#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/clock.h"
#include "platform/filesystem.h"
#include "platform/random.h"

namespace inkrelay::app {

// What the update recovery mode tells the person at the e-reader when
// recovery could not be confirmed.
inline constexpr std::string_view kUpdateRecoveryUnconfirmed =
    "接收器更新恢复尚未确认，请保留记录并通过 USB 检查。";

// Checks the PID record "run/receiver.pid" below root, examined without
// following links. With expectedPID 0 no receiver may run: the record must be
// missing or name a process that no longer exists. Otherwise the record must
// name expectedPID. Errors: "invalid receiver PID record", "invalid receiver
// PID", "receiver PID changed", "receiver still running or cannot confirm exit".
base::Error updatePIDQuiescent(platform::FileSystem& fs, const std::string& root, int expectedPID);

// Finishes or undoes an interrupted self-update below root, after making sure
// through the PID record that no receiver runs. Never starts a process. Its
// errors are the update manager's and updatePIDQuiescent's.
base::Error runUpdateRecovery(const std::string& root, platform::FileSystem& fs,
                              platform::Random& random, platform::Clock& clock);

// The update recovery mode of the command line: runs recovery on root and,
// when it fails, writes kUpdateRecoveryUnconfirmed and a newline to err.
// Returns the exit status, 0 or 1.
int runUpdateRecoveryMode(std::ostream& err, const std::string& root, platform::FileSystem& fs,
                          platform::Random& random, platform::Clock& clock);

}  // namespace inkrelay::app
