#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace inkrelay::testsupport {

// The environment variable whose words (split at spaces) come before the
// executable in every command line, so that the same tests can run a build for
// another machine under an emulator ("qemu-arm-static -cpu cortex-a8").
inline constexpr char kExecWrapperVariable[] = "INKRELAY_TEST_EXEC_WRAPPER";

// The flags that keep a receiver on loopback (listening on 127.0.0.1:0,
// advertising 127.0.0.1) with every file it keeps below dir: staging/,
// library/, run/session.json, run/status.txt, run/pairing.png,
// device-identity.json, device-id, pairing-sequence.json and version.
std::vector<std::string> SandboxFlags(const std::string& dir);

// The wrapper's words, then program, then args.
std::vector<std::string> CommandLine(const std::string& program,
                                     const std::vector<std::string>& args);

// What a finished run printed and its exit status (-1 when it did not exit
// normally).
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs program (under the wrapper) to its end with standard output and error
// captured.
Outcome RunToEnd(const std::string& program, const std::vector<std::string>& args);
// Runs argv exactly as given, for a script that takes a command line of its own
// (build that part with CommandLine).
Outcome RunArgv(const std::vector<std::string>& argv);

// A program started in the background. Standard output is discarded and
// standard error appended to errPath. Destroying a Launched that still runs
// kills it and reaps it.
class Launched {
 public:
  Launched(const std::string& program, const std::vector<std::string>& args,
           const std::string& errPath);
  // Runs argv exactly as given, for a script that takes a command line of its
  // own (build that part with CommandLine).
  Launched(const std::vector<std::string>& argv, const std::string& errPath);
  ~Launched();
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the exit; its status, or -1 when it ended by a signal or still
  // ran after limit.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Kills and reaps it.
  void Kill();

 private:
  pid_t pid_ = -1;
};

// Polls cond every 20 ms until it holds (true) or limit has passed (false):
// for waiting on another process, whose time no fake clock drives.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit);

}  // namespace inkrelay::testsupport
