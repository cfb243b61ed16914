#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/modes.h"
#include "app/release.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "control/update_health.h"
#include "platform/clock.h"
#include "platform/filesystem.h"
#include "platform/process.h"
#include "platform/random.h"
#include "selfupdate/journal.h"
#include "selfupdate/transaction.h"

namespace inkrelay::receiver {
struct Config;
}  // namespace inkrelay::receiver

namespace inkrelay::app {

// What the update recovery mode tells the person at the e-reader when
// recovery could not be confirmed.
inline constexpr std::string_view kUpdateRecoveryUnconfirmed =
    "接收器更新恢复尚未确认，请保留记录并通过 USB 检查。";

// The executable below the install root that the launcher starts;
// self-update replaces only this one.
inline constexpr std::string_view kInstalledExecutable = "bin/inkrelayd";

// The trust of self-update from the compiled release identity: the key (64
// hexadecimal digits) as the only trusted key, the sequence as the floor.
// Errors: "update trust not provisioned", "invalid update release counter".
// A development build (no key, sequence "0") has no policy.
base::Result<selfupdate::Policy> updatePolicy(std::string_view keyHex, std::string_view sequence);

// Turns self-update on in config (Updater and UpdateRuntimeReady) when the
// launcher passed bootstrap "receiver-binary/v1", the receiver keeps
// receiving, the identity yields a policy, and executablePath, cleaned, is
// the installed executable below seams.Paths.InstallRoot. Otherwise leaves
// config alone, silently. The manager works on the seams, which outlive it.
void configureUpdater(receiver::Config& config, std::string_view bootstrap,
                      const ReleaseIdentity& identity, std::string_view executablePath,
                      const Seams& seams);
// The same with the running executable's own path as the kernel reports it.
void configureUpdater(receiver::Config& config, std::string_view bootstrap,
                      const ReleaseIdentity& identity, const Seams& seams);

// How the updater talks to a started receiver (context, session file[,
// nonce]); a call left empty is the control client's.
struct CandidateControl {
  std::function<base::Result<control::UpdateHealth>(const base::Context&, const std::string&)>
      Probe;
  std::function<base::Error(const base::Context&, const std::string&, const std::string&)>
      Activate;
};

// The argument list of a started receiver: args without any
// "--update-probation" (and the argument after it) or "--update-probation=..."
// argument, then "--update-probation=<nonce>" when probation is not empty.
std::vector<std::string> candidateArguments(const std::vector<std::string>& args,
                                            const std::string& probation);

// Starts receivers of the installed executable for the update manager, and
// keeps the PID record naming the one that serves. Used by one Apply at a
// time. The runner, file system and clock must outlive it and every process
// it started (the processes themselves outlive it).
class receiverUpdateRuntime final : public selfupdate::Runtime {
 public:
  struct Seams {
    platform::ProcessRunner* Runner = nullptr;
    platform::FileSystem* FS = nullptr;
    platform::Clock* Clock = nullptr;
    CandidateControl Control;
  };
  // executable empty means root's "bin/inkrelayd". expectedPID is the PID
  // the record names now (this process's).
  receiverUpdateRuntime(std::string executable, std::string root, std::vector<std::string> args,
                        std::string sessionPath, int expectedPID, Seams seams);

  // Starts the executable with candidateArguments, this process's
  // environment, standard output and error, and the null device as input;
  // then points the PID record at it. When that fails the child is stopped
  // (10 s); if the stop fails too, the child comes back with the error.
  Started Start(const base::Context& ctx, const std::string& version,
                const std::string& probation) override;

  int ExpectedPID() const { return expectedPID_; }

 private:
  const std::string executable_;
  const std::string root_;
  const std::vector<std::string> args_;
  const std::string sessionPath_;
  int expectedPID_;
  Seams seams_;
};

// Checks the PID record "run/receiver.pid" below root, examined without
// following links. With expectedPID 0 no receiver may run: the record must be
// missing or name a process that no longer exists. Otherwise the record must
// name expectedPID. Errors: "invalid receiver PID record", "invalid receiver
// PID", "receiver PID changed", "receiver still running or cannot confirm exit".
base::Error updatePIDQuiescent(platform::FileSystem& fs, const std::string& root, int expectedPID);

// Installs the accepted update after the server has shut down cleanly:
// Apply of config's Updater with a runtime that starts the installed
// executable below seams.Paths.InstallRoot with this process's arguments,
// where quiet means serverQuiescent() holds and the PID record still names
// this process. Errors: "updater unavailable", Apply's.
base::Error performReceiverUpdate(const base::Context& ctx, const receiver::Config& config,
                                  const selfupdate::Summary& summary,
                                  const std::function<bool()>& serverQuiescent,
                                  const Seams& seams);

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
