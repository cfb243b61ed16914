#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/clock.h"
#include "platform/filesystem.h"
#include "platform/random.h"
#include "selfupdate/bundle.h"
#include "selfupdate/journal.h"

namespace inkrelay::selfupdate {

// The largest update upload: the largest payload plus room for magic, length,
// header and signature.
inline constexpr int64_t kMaxUpdateUploadBytes = kMaxPayloadBytes + 4224;

// What an update trusts: keys by identifier, the anti-rollback floor (the
// compiled release sequence) and the accepted bootstrap generation
// (kUpdateBootstrap when updates are possible at all).
struct Policy {
  KeyMap Keys;
  uint64_t Floor = 0;
  std::string Bootstrap;
  // What a payload must be; only test builds of the receiver change it.
  PayloadCheck Payload = armExecutable;
};

// A receiver process that the update started. Destroying the handle neither
// stops the process nor waits for it: an activated receiver outlives the
// updater.
class Process {
 public:
  virtual ~Process() = default;
  // Takes the process out of probation; success when it confirmed.
  virtual base::Error Activate(const base::Context& ctx) = 0;
  // Waits until the process reports the expected version and probation
  // nonce; an error when it exits, refuses or the context ends first.
  virtual base::Error Healthy(const base::Context& ctx) = 0;
  // Ends the process; success once it has exited.
  virtual base::Error Stop(const base::Context& ctx) = 0;
};

// Starts receivers of the installed executable.
class Runtime {
 public:
  struct Started {
    std::shared_ptr<Process> process;
    // A process may come back together with an error: it runs, but the start
    // could not be completed and the caller must stop it.
    base::Error error;
  };
  virtual ~Runtime() = default;
  // Starts the receiver that must report version; a non-empty probation nonce
  // starts it in probation.
  virtual Started Start(const base::Context& ctx, const std::string& version,
                        const std::string& probation) = 0;
};

// Returns success only when the running receiver is quiet (Apply) or when no
// receiver runs at all (Recover).
using Quiesce = std::function<base::Error()>;
// Called after each durable step with "journal:<phase>" or "target:<index>";
// an error is treated as a failure of that step.
using Checkpoint = std::function<base::Error(std::string_view label)>;

// Owns the update state below the install root: the workspace
// "updates/active", the floor "updates/floor.json" and the three targets.
// Every public operation holds the manager's lock for its whole duration, so
// they are serialised; Apply holds it across the waits on the new process.
// Unrecognised state is reported as kUpdateStateNeedsReview and left alone.
// The file system, random source and clock must outlive the manager.
class Manager {
 public:
  Manager(std::string root, Policy policy, platform::FileSystem& fs, platform::Random& random,
          platform::Clock& clock, Checkpoint fault = nullptr);

  // Verifies one package from body while it streams and stages it. Errors:
  // the sentinels of Verify, kUpdateRequiresUSB without a usable policy,
  // kUpdateAlreadyPending while another update is prepared or installing,
  // kUpdateStateNeedsReview, or a file-system error. A failure after the
  // workspace was created removes it again.
  base::Result<Summary> Stage(Reader& body);
  // The workspace's summary, or kNoPreparedUpdate.
  base::Result<Summary> Status();
  // Removes the workspace of update id unless it is being installed.
  base::Error Forget(const std::string& id);
  // Installs prepared update id, starts the new receiver in probation, waits
  // for its health, raises the floor, commits and activates it. On a failure
  // before the commit the old files are restored and the previous version
  // restarted: the error then Is kUpdateFailedPreviousVersionRestored, or
  // kUpdateStateNeedsReview when that could not be completed.
  base::Error Apply(const base::Context& ctx, const std::string& id, const Quiesce& quiesce,
                    Runtime* runtime);
  // Finishes or undoes an interrupted installation when no receiver runs;
  // never starts a process.
  base::Error Recover(const Quiesce& quiesce);
  // The free space that staging a package of contentLength bytes needs; zero
  // or less means unknown and counts as the largest package.
  base::Result<int64_t> RequiredSpace(int64_t contentLength);

  // The install root and the policy the manager was built with (without the
  // floor that a committed update may have raised since).
  const std::string& Root() const { return root_; }
  const Policy& TrustPolicy() const { return policy_; }

 private:
  base::Result<Journal> journal();
  base::Error save(Journal& j, std::string_view phase);
  base::Result<Policy> policy();
  base::Error verifyStaged(const Journal& j, const Policy& p);
  base::Error rollbackAndRestart(const Journal& j, Runtime& runtime, const base::Error& cause);
  base::Error restore(Journal& j);
  base::Error clearRecoveryMarker();
  base::Error clearInterruptedTemps();
  base::Error clearCutWrites();
  base::Result<bool> scratchOnly();
  base::Error removeWorkspace();
  base::Error replace(std::string_view relative, std::string_view data, mode_t mode);
  base::Error checkpoint(std::string_view label);
  base::Result<Summary> stageLocked(Reader& body);
  base::Result<Summary> fillWorkspace(Reader& body, const Policy& p);

  const std::string root_;
  const Policy policy_;
  platform::FileSystem& fs_;
  platform::Random& random_;
  platform::Clock& clock_;
  const Checkpoint fault_;
  std::mutex mu_;  // Serialises the public operations.
};

// Rewrites the PID record "run/receiver.pid" below root from expected to
// replacement. Both must be above 1 and the record must name expected;
// anything else is kUpdateStateNeedsReview.
base::Error ReplacePID(platform::FileSystem& fs, const std::string& root, int expected,
                       int replacement);

}  // namespace inkrelay::selfupdate
