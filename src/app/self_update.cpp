/*
 * Connects the receiver to its self-update manager. configureUpdater decides at startup whether a
 * manager is built, using the compiled key and sequence, the launcher's bootstrap and the
 * executable's own path. performReceiverUpdate hands Apply a receiverUpdateRuntime, which starts
 * the installed executable as a candidate, moves the PID record to it, and returns a process
 * object that waits for health, activates and stops. A detached thread per child fires an
 * ExitSignal, so every wait also ends when the child exits. Recovery mode reuses the manager's
 * Recover, gated by the PID record check that no receiver is running.
 */
#include "app/self_update.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <thread>

#include "base/paths.h"
#include "base/text.h"
#include "platform/files.h"
#include "receiver/config.h"
#include "selfupdate/transaction.h"

namespace inkrelay::app {

using base::Error;
using base::Result;

namespace {

// Appended to the install root by plain concatenation, so the record lives at
// "<root>/run/receiver.pid".
constexpr std::string_view kPIDRecord = "/run/receiver.pid";
// Bytes a valid record may have; larger files are refused before and after reading.
constexpr int64_t kPIDRecordLimit = 32;

// A decimal integer with an optional sign that fits a process id, all of text.
bool parsePID(std::string_view text, int& pid) {
  // from_chars accepts a leading '-' but not '+', so a plus sign is dropped here; a negative
  // number still parses and is rejected by the caller's pid < 2 test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The text must be non-empty and consumed entirely, so "12a" fails on end and a value beyond int
  // fails on ec (out of range).
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// O_NOFOLLOW refuses a symlink placed at the path after Lstat checked it; the descriptor is closed
// by UniqueFd on every return.
Result<std::string> readRecord(platform::FileSystem& fs, const std::string& path) {
  Result<int> fd = fs.Open(path, O_RDONLY | O_NOFOLLOW, 0);
  if (!fd) return base::Fail(fd.error());
  platform::UniqueFd file(fs, *fd);
  // One byte beyond the limit is read so that an oversized file shows up as a result longer than
  // kPIDRecordLimit rather than being silently truncated.
  std::string content(kPIDRecordLimit + 1, '\0');
  size_t filled = 0;
  while (filled < content.size()) {
    Result<size_t> n = fs.Read(
        file.get(), {reinterpret_cast<uint8_t*>(content.data()) + filled, content.size() - filled});
    if (!n) return base::Fail(n.error());
    // A zero-byte read is end of file; filled then counts only the bytes actually read.
    if (*n == 0) break;
    filled += *n;
  }
  content.resize(filled);
  return content;
}

}  // namespace

// Builds the only trusted key from 64 lowercase hex digits and the floor from a plain decimal
// string; either check failing returns before any policy exists.
Result<selfupdate::Policy> updatePolicy(std::string_view keyHex, std::string_view sequence) {
  std::vector<uint8_t> key;
  if (keyHex.size() != 64 || !selfupdate::IsLowerHex(keyHex, 64)) {
    return base::Fail(Error::Text("update trust not provisioned"));
  }
  // Each pair of digits becomes one byte, for example "ff" gives 255; the earlier IsLowerHex check
  // means from_chars cannot fail here.
  for (size_t i = 0; i < keyHex.size(); i += 2) {
    uint8_t byte = 0;
    std::from_chars(keyHex.data() + i, keyHex.data() + i + 2, byte, 16);
    key.push_back(byte);
  }
  uint64_t floor = 0;
  auto [end, ec] = std::from_chars(sequence.data(), sequence.data() + sequence.size(), floor);
  // Rejects empty text, trailing characters ("3x"), values that overflow uint64, 0 (the
  // development build) and anything above kMaxSequence.
  if (ec != std::errc() || end != sequence.data() + sequence.size() || sequence.empty() ||
      floor == 0 || floor > selfupdate::kMaxSequence) {
    return base::Fail(Error::Text("invalid update release counter"));
  }
  selfupdate::Policy policy;
  // Keyed by KeyID of the key bytes, so a signature naming that ID finds this key.
  policy.Keys.emplace(selfupdate::KeyID(key), key);
  policy.Floor = floor;
  policy.Bootstrap = std::string(selfupdate::kUpdateBootstrap);
  return policy;
}

void configureUpdater(receiver::Config& config, std::string_view bootstrap,
                      const ReleaseIdentity& identity, std::string_view executablePath,
                      const Seams& seams) {
  // The cheapest gates come first; any failure leaves config untouched, with no error reported.
  if (bootstrap != selfupdate::kUpdateBootstrap || !config.KeepReceiving) return;
  Result<selfupdate::Policy> policy =
      updatePolicy(identity.keyHex, std::to_string(identity.sequence));
  if (!policy) return;
  const std::string installed =
      base::JoinPath(seams.Paths.InstallRoot, std::string(kInstalledExecutable));
  // Comparing cleaned paths lets "/a//b/./c" match "/a/b/c"; an unknown (empty) path never
  // matches.
  if (executablePath.empty() || base::CleanPath(std::string(executablePath)) != installed) return;
  if (identity.hostPayloadForTests) policy->Payload = selfupdate::hostExecutable;
  // UpdateRuntimeReady is set only after Updater exists, so the two always agree.
  config.Updater = std::make_shared<selfupdate::Manager>(
      seams.Paths.InstallRoot, std::move(*policy), seams.FS, seams.Random, seams.Clock);
  config.UpdateRuntimeReady = true;
}

void configureUpdater(receiver::Config& config, std::string_view bootstrap,
                      const ReleaseIdentity& identity, const Seams& seams) {
  // When the kernel cannot report the path, an empty string is passed, which the overload above
  // treats as not installed.
  Result<std::string> own = platform::OwnExecutablePath();
  configureUpdater(config, bootstrap, identity, own ? *own : std::string(), seams);
}

std::vector<std::string> candidateArguments(const std::vector<std::string>& args,
                                            const std::string& probation) {
  constexpr std::string_view kFlag = "--update-probation";
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == kFlag) {
      // A flag in last position makes i pass args.size(), which ends the loop. For example {"-x",
      // "--update-probation", "aaaa", "--update-probation=bbbb"} with "cccc" gives {"-x",
      // "--update-probation=cccc"}.
      ++i;  // and its value
      continue;
    }
    if (args[i].starts_with(std::string(kFlag) + "=")) continue;
    out.push_back(args[i]);
  }
  if (!probation.empty()) out.push_back(std::string(kFlag) + "=" + probation);
  return out;
}

namespace {

using namespace std::chrono_literals;

// Total time a candidate has to report the expected version and nonce.
constexpr auto kHealthWait = 40s;
// Pause between health probes; up to 200 probes fit in kHealthWait.
constexpr auto kHealthPoll = 200ms;
// Time between SIGTERM and SIGKILL in Stop.
constexpr auto kTermGrace = 3s;
// Budget for stopping a child whose PID record update failed in Start.
constexpr auto kStopBudget = 10s;

// Fires once, when the child has exited. Shared with the thread that waits
// for the child, which must not hold up this process's exit: an activated
// receiver outlives its updater.
struct ExitSignal {
  // A cancellable context serves as a one-shot latch: fire cancels it, and Done or OnCancel
  // observe the exit from any thread.
  ExitSignal() {
    auto c = base::Context::WithCancel(base::Context::Background());
    ctx = c.ctx;
    fire = c.cancel;
  }
  base::Context ctx = base::Context::Background();
  std::function<void()> fire;
};

enum class Woke { Done, ContextEnded, Timer };

// Waits on clock for d (forever when nullopt), until the child exits or ctx ends.
Woke waitFor(platform::Clock& clock, const base::Context& ctx, const ExitSignal& exited,
             std::optional<std::chrono::nanoseconds> d) {
  // Joins the caller's context and the exit signal into one context. The callback is removed and
  // the joined context cancelled before return, so nothing stays registered on exited.
  auto both = base::Context::WithCancel(ctx);
  uint64_t id = exited.ctx.OnCancel(both.cancel);
  // Sleep returning false means both.ctx ended first, whether through ctx or the exit; with no
  // duration, the wait lasts until one of them ends.
  bool ended = d ? !clock.Sleep(both.ctx, *d) : (both.ctx.Wait(), true);
  exited.ctx.RemoveCallback(id);
  both.cancel();
  // An exit outranks a context end when both have happened, so callers see the child's exit first.
  if (exited.ctx.Done()) return Woke::Done;
  if (ended && ctx.Done()) return Woke::ContextEnded;
  return ended ? Woke::ContextEnded : Woke::Timer;
}

// One started candidate; every wait on it combines the caller's context with the exit signal, so
// an exited child never costs a full timeout.
class receiverUpdateProcess final : public selfupdate::Process {
 public:
  receiverUpdateProcess(std::unique_ptr<platform::ChildProcess> child, std::string sessionPath,
                        std::string version, std::string probation, platform::Clock& clock,
                        CandidateControl control)
      : child_(std::move(child)),
        exited_(std::make_shared<ExitSignal>()),
        sessionPath_(std::move(sessionPath)),
        version_(std::move(version)),
        probation_(std::move(probation)),
        clock_(clock),
        control_(std::move(control)) {
    // The unique_ptr was converted into the shared child_, and the thread holds its own copies of
    // child_ and exited_, so it stays valid after this object is destroyed. Detaching lets this
    // process exit while the child runs.
    std::thread([child = child_, exited = exited_] {
      (void)child->Wait(base::Context::Background());  // Only the exit matters.
      exited->fire();
    }).detach();
  }

  // The deadline comes from clock_, so a fake clock decides when 40 s have passed; the timeout
  // context is cancelled before returning to free its timer.
  Error Healthy(const base::Context& ctx) override {
    auto limited = clock_.WithTimeout(ctx, kHealthWait);
    Error err = pollHealth(limited.ctx);
    limited.cancel();
    return err;
  }

  // Without a probation nonce there is nothing to confirm, and the control client is never called.
  Error Activate(const base::Context& ctx) override {
    if (probation_.empty()) return {};
    return control_.Activate(ctx, sessionPath_, probation_);
  }

  // Graceful first, then forceful. An already exited child returns at once without being
  // signalled.
  Error Stop(const base::Context& ctx) override {
    if (exited_->ctx.Done()) return {};
    (void)child_->Signal(SIGTERM);  // A child that is gone already is seen below.
    switch (waitFor(clock_, ctx, *exited_, kTermGrace)) {
      case Woke::Done:
        return {};
      case Woke::ContextEnded:
        return ctx.Err();
      case Woke::Timer:
        break;
    }
    // The child may exit between the grace period and the kill, so "process done" is not an error.
    if (Error err = child_->Signal(SIGKILL); err && !err.Is(platform::kProcessDone)) return err;
    // No timeout here: only the exit or the caller's context ends this wait.
    return waitFor(clock_, ctx, *exited_, std::nullopt) == Woke::Done ? Error() : ctx.Err();
  }

  int Pid() const { return child_->Pid(); }

 private:
  // Returns an empty Error only when a probe reports this start's version and nonce. Exit, context
  // end and an incompatible candidate end the loop; failed probes and mismatches retry.
  Error pollHealth(const base::Context& ctx) {
    for (;;) {
      if (Error err = ctx.Err()) return err;
      if (exited_->ctx.Done()) return candidateExited();
      Result<control::UpdateHealth> health = control_.Probe(ctx, sessionPath_);
      // A reply for another version is ignored, because the previous receiver may still answer on
      // the session.
      if (health && health->Version == version_) {
        // It could never take the next update: better the previous version.
        if (!probation_.empty() && !health->UpdatesReady) {
          return Error::Text("candidate update bootstrap or trust is incompatible");
        }
        // When no probation was requested, health->Probation must also be empty.
        if (health->Probation == probation_) return {};
      }
      // A failed probe is tried again: a starting process may have no socket yet.
      switch (waitFor(clock_, ctx, *exited_, kHealthPoll)) {
        case Woke::Done:
          return candidateExited();
        case Woke::ContextEnded:
          // A context that ended without an error of its own is reported as canceled.
          return ctx.Err() ? ctx.Err() : base::Error(base::kCanceled);
        case Woke::Timer:
          break;
      }
    }
  }

  static Error candidateExited() { return Error::Text("candidate exited"); }

  // Shared with the waiter thread started in the constructor.
  std::shared_ptr<platform::ChildProcess> child_;
  std::shared_ptr<ExitSignal> exited_;
  const std::string sessionPath_;
  const std::string version_;
  const std::string probation_;
  platform::Clock& clock_;
  CandidateControl control_;
};

}  // namespace

// Fills in any control call the caller left empty; a test can supply either one alone.
receiverUpdateRuntime::receiverUpdateRuntime(std::string executable, std::string root,
                                             std::vector<std::string> args, std::string sessionPath,
                                             int expectedPID, Seams seams)
    : executable_(std::move(executable)),
      root_(std::move(root)),
      args_(std::move(args)),
      sessionPath_(std::move(sessionPath)),
      expectedPID_(expectedPID),
      seams_(std::move(seams)) {
  platform::FileSystem& fs = *seams_.FS;
  platform::Clock& clock = *seams_.Clock;
  if (!seams_.Control.Probe) {
    // Captures the objects that seams_ points to, not the runtime's members, so the lambdas stay
    // valid as long as those objects live.
    seams_.Control.Probe = [&fs, &clock](const base::Context& ctx, const std::string& session) {
      return control::ProbeUpdateHealth(ctx, fs, clock, session);
    };
  }
  if (!seams_.Control.Activate) {
    seams_.Control.Activate = [&fs, &clock](const base::Context& ctx, const std::string& session,
                                            const std::string& nonce) {
      return control::ActivateUpdatedReceiver(ctx, fs, clock, session, nonce);
    };
  }
}

// Returns {process, no error} on success, {nullptr, error} when nothing is left running, and
// {process, error} when a child could not be stopped.
selfupdate::Runtime::Started receiverUpdateRuntime::Start(const base::Context& ctx,
                                                          const std::string& version,
                                                          const std::string& probation) {
  // A cancelled context starts nothing.
  if (Error err = ctx.Err()) return {nullptr, err};
  platform::Command command;
  // An empty executable means root's installed executable, as performReceiverUpdate uses it.
  command.Path = executable_.empty() ? base::JoinPath(root_, std::string(kInstalledExecutable))
                                     : executable_;
  command.Args = candidateArguments(args_, probation);
  command.Stdout = platform::Stream::kInherit;
  command.Stderr = platform::Stream::kInherit;
  Result<std::unique_ptr<platform::ChildProcess>> child = seams_.Runner->Start(command);
  if (!child) return {nullptr, child.error()};
  auto process = std::make_shared<receiverUpdateProcess>(std::move(*child), sessionPath_, version,
                                                         probation, *seams_.Clock, seams_.Control);
  // ReplacePID is given the PID the record should name now and the child's PID.
  Error replaced = selfupdate::ReplacePID(*seams_.FS, root_, expectedPID_, process->Pid());
  if (!replaced) {
    // The next Start or quiescence check expects the child that now serves.
    expectedPID_ = process->Pid();
    return {process, {}};
  }
  // Uses a fresh background context so the stop proceeds even after the caller's context has
  // ended.
  auto stop = seams_.Clock->WithTimeout(base::Context::Background(), kStopBudget);
  Error stopped = process->Stop(stop.ctx);
  stop.cancel();
  // A stopped child is not returned; the caller gets only ReplacePID's error.
  if (!stopped) return {nullptr, replaced};
  return {process, replaced};
}

// Returns an empty Error when the record passes every check; each check that fails returns one of
// four errors before reading further.
Error updatePIDQuiescent(platform::FileSystem& fs, const std::string& root, int expectedPID) {
  const Error invalidRecord = Error::Text("invalid receiver PID record");
  const std::string path = root + std::string(kPIDRecord);
  Result<platform::FileInfo> info = fs.Lstat(path);
  // A missing record is accepted only when no receiver is expected.
  if (!info && info.error().Is(base::kNotExist) && expectedPID == 0) return {};
  // Lstat does not follow links, so a link or directory at the path fails IsRegular.
  if (!info || !info->IsRegular() || info->size > kPIDRecordLimit) return invalidRecord;
  Result<std::string> record = readRecord(fs, path);
  // Checked again after reading, because the file may have grown since Lstat.
  if (!record || static_cast<int64_t>(record->size()) > kPIDRecordLimit) return invalidRecord;

  int pid = 0;
  // TrimSpace accepts " 123\n"; values below 2 (0, 1, negatives) are refused.
  if (!parsePID(base::TrimSpace(*record), pid) || pid < 2) return Error::Text("invalid receiver PID");
  // With an expected PID, only equality matters and liveness is not checked.
  if (expectedPID != 0) return pid == expectedPID ? Error() : Error::Text("receiver PID changed");
  // Any answer but "no such process" (it runs, or it is not ours to ask
  // about) leaves it in doubt.
  if (platform::ProcessGone(pid)) return {};
  return Error::Text("receiver still running or cannot confirm exit");
}

Error runUpdateRecovery(const std::string& root, platform::FileSystem& fs, platform::Random& random,
                        platform::Clock& clock) {
  // Recovery never verifies or installs a package, so it needs no trust policy.
  selfupdate::Manager manager(root, selfupdate::Policy{}, fs, random, clock);
  // Recover runs the callback with expected PID 0, so it continues only when no receiver can be
  // running.
  return manager.Recover([&] { return updatePIDQuiescent(fs, root, 0); });
}

namespace {

// This process's arguments after the program name, as the kernel keeps them.
std::vector<std::string> ownArguments(platform::FileSystem& fs) {
  // Capped at 1 MiB; a failed read yields no arguments rather than an error.
  Result<std::string> cmdline = platform::readFileBounded(fs, "/proc/self/cmdline", 1 << 20);
  std::vector<std::string> args;
  if (!cmdline) return args;
  size_t start = 0;
  // Arguments are NUL-terminated: "a\0b\0" gives "a" then "b", and start ends at the size, so the
  // final NUL adds no empty argument.
  while (start < cmdline->size()) {
    size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    args.push_back(cmdline->substr(start, end - start));
    start = end + 1;
  }
  // Drops the program name; Start supplies the executable path itself.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace

Error performReceiverUpdate(const base::Context& ctx, const receiver::Config& config,
                            const selfupdate::Summary& summary,
                            const std::function<bool()>& serverQuiescent,
                            const Seams& seams) {
  if (!config.Updater) return Error::Text("updater unavailable");
  const std::string& root = seams.Paths.InstallRoot;
  const int self = static_cast<int>(::getpid());
  // The runtime lives on this stack frame; Apply borrows it and must finish before it goes away.
  receiverUpdateRuntime runtime("", root, ownArguments(seams.FS), config.SessionFile, self,
                                {&seams.Runner, &seams.FS, &seams.Clock, {}});
  // Apply calls this before changing the installation; both the server and the PID record must
  // show this process as the only receiver.
  auto quiesce = [&]() -> Error {
    if (!serverQuiescent()) return Error::Text("receiver not quiescent");
    return updatePIDQuiescent(seams.FS, root, self);
  };
  return config.Updater->Apply(ctx, summary.ID, quiesce, &runtime);
}

namespace {

// Any recovery error is reported as the one user-facing message and exit status 1.
int recoveryStatus(std::ostream& err, const Error& recovery) {
  if (!recovery) return 0;
  err << kUpdateRecoveryUnconfirmed << "\n";
  return 1;
}

}  // namespace

int runUpdateRecoveryMode(std::ostream& err, const std::string& root, platform::FileSystem& fs,
                          platform::Random& random, platform::Clock& clock) {
  return recoveryStatus(err, runUpdateRecovery(root, fs, random, clock));
}

}  // namespace inkrelay::app
