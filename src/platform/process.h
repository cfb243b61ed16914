#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace inkrelay::platform {

// Failures of a child process that callers tell apart through any wrapping.
// A program name that is not found on the search path.
inline constexpr base::Sentinel kCommandNotFound{"executable file not found in PATH"};
// The program could not be started: "start process: <path>: <reason>".
inline constexpr base::Sentinel kProcessStart{"start process"};
// It ran and exited unsuccessfully: "process failed: exit status 2",
// "process failed: signal: killed".
inline constexpr base::Sentinel kProcessExit{"process failed"};
// It exited with status 0 but something it left behind kept its output open
// past the wait delay.
inline constexpr base::Sentinel kWaitDelayExpired{"wait delay expired before output closed"};
// Signal on a child that has already been waited for.
inline constexpr base::Sentinel kProcessDone{"process already finished"};

// Where a child's standard output or standard error goes.
enum class Stream {
  kDiscard,  // the null device
  kCapture,  // a pipe read into the result, up to MaxOutputBytes
  kInherit,  // this process's own descriptor
};

// One program run. Standard input is always the null device, and no descriptor
// of this process other than the chosen streams reaches the child. Nothing runs
// through a shell.
struct Command {
  // The program: a path (containing "/") is run as is; a bare name is looked up
  // on PATH first.
  std::string Path;
  // The arguments after the program name.
  std::vector<std::string> Args;
  // "NAME=value" entries added to this process's environment; an entry replaces
  // an inherited variable of the same name.
  std::vector<std::string> ExtraEnv;
  Stream Stdout = Stream::kCapture;
  Stream Stderr = Stream::kCapture;
  // Sends standard error into the Stdout capture (Stderr is then ignored).
  bool MergeStderr = false;
  // Capture cap per stream; output beyond it is read and dropped so the child
  // never blocks on a full pipe.
  size_t MaxOutputBytes = 64 * 1024;
  // After the context ends (and the child is killed) or the child exits,
  // whichever comes first, wait at most this long for its output to close.
  // Zero waits for as long as it takes.
  std::chrono::nanoseconds WaitDelay{0};
};

// What a finished run left: the captured output (complete even when Err is set)
// and the outcome. Err is success for exit status 0; kProcessExit for another
// status or a signal (a child killed because the context ended reports
// "signal: killed"); the context's error when the context ended and the child,
// though signalled, still exited 0; kWaitDelayExpired; kCommandNotFound or
// kProcessStart when it never ran (a context that had ended already also keeps
// it from starting).
struct ProcessResult {
  std::string Stdout;
  std::string Stderr;
  bool Truncated = false;  // some output went beyond MaxOutputBytes
  base::Error Err;
};

// A child started to run on its own (no captured streams).
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int Pid() const = 0;
  // Sends sig; kProcessDone once the child's exit has been collected.
  virtual base::Error Signal(int sig) = 0;
  // Waits for the child to exit: success for status 0, kProcessExit otherwise,
  // or the context's error if it ends first (the child keeps running).
  virtual base::Error Wait(const base::Context& ctx) = 0;
};

// Runs child processes. Thread-safe; runs may overlap.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the command to completion. When ctx ends the child is killed (SIGKILL)
  // and the wait delay bounds how long its output may stay open.
  virtual ProcessResult Run(const base::Context& ctx, const Command& command) = 0;
  // Starts the command and returns at once; the child outlives the handle.
  // Stdout and Stderr must not be kCapture. Errors: kCommandNotFound,
  // kProcessStart.
  virtual base::Result<std::unique_ptr<ChildProcess>> Start(const Command& command) = 0;
};

// fork-free spawning (posix_spawn), descriptors above 2 closed in the child,
// signal mask and dispositions reset to the defaults.
class LinuxProcessRunner final : public ProcessRunner {
 public:
  ProcessResult Run(const base::Context& ctx, const Command& command) override;
  base::Result<std::unique_ptr<ChildProcess>> Start(const Command& command) override;
};

// This process's executable as the kernel reports it, following the links
// that lead to it; an error when the kernel cannot tell.
base::Result<std::string> OwnExecutablePath();

// True only when the kernel says that no process has this PID. A process that
// runs, or one this process may not signal, is not gone.
bool ProcessGone(int pid);

// The path of an executable regular file called name in the PATH directories
// (empty and relative entries are skipped), or kCommandNotFound. A name with a
// "/" is returned unchanged.
base::Result<std::string> LookPath(const std::string& name);

}  // namespace inkrelay::platform
