/*
 * Starts receivers and scripts for tests. Command lines get an optional wrapper prefix from the
 * environment and then run either to completion, with output captured to files and read back, or
 * in the background through Launched, which holds the child's pid until it is waited for or
 * killed. spawn does the fork and output redirection for both paths. SandboxFlags points every
 * file a receiver keeps below one directory, and WaitUntil polls in real time for conditions in
 * other processes.
 */
#include "testsupport/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "testsupport/temp_dir.h"

namespace inkrelay::testsupport {

using namespace std::chrono_literals;

namespace {

// Forks and runs argv with standard output and error on the given files
// (empty: /dev/null); the child's pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& outPath,
            const std::string& errPath, int errFlags) {
  // Built before fork so the child does not allocate; the pointers borrow from argv's strings,
  // which outlive the call.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  // The parent returns at once with the child's pid, or -1 when fork failed.
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls from here on.
  int out =
      ::open(outPath.empty() ? "/dev/null" : outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err =
      ::open(errPath.empty() ? "/dev/null" : errPath.c_str(), O_WRONLY | O_CREAT | errFlags, 0600);
  // 127 is the status shells use for a command that could not be run; a failed exec below ends the
  // same way.
  if (out < 0 || err < 0) ::_exit(127);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// A child ended by a signal yields -1 instead of a status.
int exitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// A file that cannot be opened reads as empty.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::vector<std::string> SandboxFlags(const std::string& dir) {
  return {"-listen",
          "127.0.0.1:0",
          "-advertise-host",
          "127.0.0.1",
          "-upload-dir",
          dir + "/staging",
          "-library-dir",
          dir + "/library",
          "-session-file",
          dir + "/run/session.json",
          "-status-file",
          dir + "/run/status.txt",
          "-pairing-image-file",
          dir + "/run/pairing.png",
          "-device-identity-file",
          dir + "/device-identity.json",
          "-device-id-file",
          dir + "/device-id",
          "-pairing-sequence-file",
          dir + "/pairing-sequence.json",
          "-device-version-file",
          dir + "/version"};
}

std::vector<std::string> CommandLine(const std::string& program,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (const char* wrapper = std::getenv(kExecWrapperVariable)) {
    std::istringstream words(wrapper);
    // Words are split at whitespace with no quoting, so a wrapper argument cannot itself contain a
    // space.
    for (std::string word; words >> word;) argv.push_back(word);
  }
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Outcome RunToEnd(const std::string& program, const std::vector<std::string>& args) {
  return RunArgv(CommandLine(program, args));
}

Outcome RunArgv(const std::vector<std::string>& argv) {
  TempDir dir;
  // Output goes to files in a fresh temporary directory and is read back after the child has
  // exited.
  const std::string outPath = dir / "out", errPath = dir / "err";
  pid_t pid = spawn(argv, outPath, errPath, O_TRUNC);
  // A failed fork returns the default Outcome: status -1 and empty output.
  if (pid < 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {exitStatus(status), slurp(outPath), slurp(errPath)};
}

Launched::Launched(const std::string& program, const std::vector<std::string>& args,
                   const std::string& errPath)
    : pid_(spawn(CommandLine(program, args), "", errPath, O_APPEND)) {}

Launched::Launched(const std::vector<std::string>& argv, const std::string& errPath)
    : pid_(spawn(argv, "", errPath, O_APPEND)) {}

Launched::~Launched() {
  if (pid_ > 0) Kill();
}

void Launched::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Launched::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child still runs; once it has exited, pid_ is cleared
  // so the destructor kills nothing.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    // On timeout pid_ is kept, so the child is still running and Kill or the destructor will end
    // it.
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
  return exitStatus(status);
}

void Launched::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // Polled every 20 ms in real time, so a limit can be overrun by up to one interval plus the
    // time cond takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace inkrelay::testsupport
