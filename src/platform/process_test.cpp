/*
 * Tests LinuxProcessRunner against real system programs (echo, cat, ls, head, env, sleep) and a
 * test program linked into a temporary directory. Each test builds a Command through cmd or
 * detached, runs it with Run or Start, and checks the captured streams, Truncated and the error's
 * sentinel and exact text. The fixture gives every test its own directory, a config file written
 * next to the linked program and a calls file read back from that directory.
 */
#include "platform/process.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace inkrelay::platform {
namespace {

using base::Context;
using namespace std::chrono_literals;

// Leaves both streams at the kCapture default, which Run accepts and Start rejects.
Command cmd(std::string path, std::vector<std::string> args = {}) {
  Command c;
  c.Path = std::move(path);
  c.Args = std::move(args);
  return c;
}

// Start refuses kCapture streams, so every Start call here goes through this helper, except the
// one that checks that refusal.
Command detached(std::string path, std::vector<std::string> args = {}) {
  Command c = cmd(std::move(path), std::move(args));
  c.Stdout = Stream::kDiscard;
  c.Stderr = Stream::kDiscard;
  return c;
}

class ProcessTest : public ::testing::Test {
 protected:

  // The drawing-program stand-in, linked into this test's directory so that
  // its orders and records stay private to the test.
  std::string installFake(const std::string& conf) {
    const char* build = std::getenv("INKRELAY_BUILD_DIR");
    EXPECT_NE(build, nullptr);
    std::string path = dir_ + "/fbink";
    std::filesystem::create_symlink(std::string(build) + "/tools/fake_fbink/fake_fbink", path);
    std::ofstream(dir_ + "/fbink.conf") << conf;
    return path;
  }
  std::string calls() { return testsupport::ReadFile(dir_ + "/fbink.calls"); }

  LinuxProcessRunner runner_;
  testsupport::TempDir tmp_;
  // Initialised from tmp_, so tmp_ must stay declared above it: members are built in declaration
  // order, and reversing them would read the path of a directory not yet made.
  const std::string dir_ = tmp_.path();
};

TEST_F(ProcessTest, CapturesOutputAndReportsExitStatus) {
  struct Case {
    std::string name;
    Command command;
    std::string stdoutText;
    bool stderrEmpty;
    std::string err;
  };
  // ls writes an error for the missing path on standard error and the listing of "/" on standard
  // output, so the merged capture must hold both and Stderr stays empty.
  Command merged = cmd("/bin/ls", {"/nonexistent-inkrelay", "/"});
  merged.MergeStderr = true;
  Command discarded = cmd("/bin/echo", {"x"});
  discarded.Stdout = Stream::kDiscard;
  // cat copies standard input; it can return at once with nothing only because its input is the
  // null device and ends immediately.
  std::vector<Case> cases = {
      {"echo", cmd("/bin/echo", {"hello", "two words"}), "hello two words\n", true, ""},
      {"stdin is the null device", cmd("/bin/cat"), "", true, ""},
      {"failure", cmd("/bin/ls", {"/nonexistent-inkrelay"}), "", false,
       "process failed: exit status 2"},
      {"discarded output", discarded, "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runner_.Run(Context::Background(), c.command);
    EXPECT_EQ(r.Stdout, c.stdoutText);
    EXPECT_EQ(r.Stderr.empty(), c.stderrEmpty) << r.Stderr;
    EXPECT_EQ(r.Err.text(), c.err);
    // The successful cases must carry no error at all, and the failing one must keep kProcessExit
    // under its text.
    EXPECT_EQ(r.Err.Is(kProcessExit), !c.err.empty());
  }

  auto r = runner_.Run(Context::Background(), merged);
  EXPECT_NE(r.Stdout.find("nonexistent-inkrelay"), std::string::npos) << r.Stdout;
  EXPECT_NE(r.Stdout.find("tmp"), std::string::npos) << r.Stdout;
  EXPECT_EQ(r.Stderr, "");
}

TEST_F(ProcessTest, CapsCapturedOutputWithoutBlockingTheChild) {
  // head writes 300000 bytes against a cap of 1000; a successful finish shows the excess was read
  // and dropped instead of leaving head blocked on the pipe.
  Command c = cmd("/usr/bin/head", {"-c", "300000", "/dev/zero"});
  c.MaxOutputBytes = 1000;
  auto r = runner_.Run(Context::Background(), c);
  EXPECT_FALSE(r.Err) << r.Err;
  EXPECT_EQ(r.Stdout, std::string(1000, '\0'));
  EXPECT_TRUE(r.Truncated);
}

TEST_F(ProcessTest, ChildSeesOnlyStandardDescriptors) {
  // The descriptor is open without close-on-exec, and 0 to 2 are taken, so it gets 3 or higher.
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaky, 3);
  auto r = runner_.Run(Context::Background(), cmd("/bin/ls", {"/proc/self/fd"}));
  ::close(leaky);
  // ls itself holds 3 for the directory it lists.
  EXPECT_EQ(r.Stdout, "0\n1\n2\n3\n");
  EXPECT_FALSE(r.Err) << r.Err;
}

TEST_F(ProcessTest, ExtraEnvironmentReplacesInheritedNames) {
  ASSERT_EQ(setenv("INKRELAY_PROCESS_KEEP", "kept", 1), 0);
  ASSERT_EQ(setenv("INKRELAY_PROCESS_SWAP", "old", 1), 0);
  Command c = cmd("/usr/bin/env");
  // The name SWAP appears twice: the expectation below shows that the later entry wins, while KEEP
  // comes through from the inherited environment.
  c.ExtraEnv = {"INKRELAY_PROCESS_SWAP=first", "INKRELAY_PROCESS_NEW=n",
                "INKRELAY_PROCESS_SWAP=last"};
  auto r = runner_.Run(Context::Background(), c);
  // Unset before the assertions, so that a failing check does not leave these variables set for
  // later tests.
  unsetenv("INKRELAY_PROCESS_KEEP");
  unsetenv("INKRELAY_PROCESS_SWAP");
  ASSERT_FALSE(r.Err) << r.Err;
  std::vector<std::string> ours;
  std::istringstream lines(r.Stdout);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("INKRELAY_PROCESS_")) ours.push_back(line);
  }
  // env prints in no fixed order, so the lines are sorted before the comparison.
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"INKRELAY_PROCESS_KEEP=kept", "INKRELAY_PROCESS_NEW=n",
                                            "INKRELAY_PROCESS_SWAP=last"}));
}

TEST_F(ProcessTest, KillsTheChildWhenTheContextEnds) {
  struct Case {
    std::string name;
    bool cancel;
  };
  // Both ways end the context after 100 ms, long before sleep 30 would finish; either must surface
  // as the SIGKILL death.
  for (const Case& c : {Case{"deadline", false}, Case{"cancel", true}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.cancel ? Context::WithCancel(Context::Background())
                                  : Context::WithTimeout(Context::Background(), 100ms);
    std::thread canceller;
    if (c.cancel) {
      // cancel is captured by value, so the thread keeps its own copy of the function.
      canceller = std::thread([cancel] {
        std::this_thread::sleep_for(100ms);
        cancel();
      });
    }
    Command sleep = cmd("/bin/sleep", {"30"});
    sleep.WaitDelay = 100ms;
    auto r = runner_.Run(ctx, sleep);
    // A std::thread that is still joinable when it is destroyed or assigned over terminates the
    // program, so join before the next loop iteration.
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(r.Err.Is(kProcessExit)) << r.Err;
    EXPECT_EQ(r.Err.text(), "process failed: signal: killed");
  }
}

TEST_F(ProcessTest, EndedContextKeepsTheProgramFromStarting) {
  std::string fake = installFake("");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The context is already cancelled, so Run must fail with kCanceled, and the empty calls file
  // shows that the program never ran.
  auto r = runner_.Run(ctx, cmd(fake, {"-e"}));
  EXPECT_TRUE(r.Err.Is(base::kCanceled)) << r.Err;
  EXPECT_EQ(calls(), "");
}

TEST_F(ProcessTest, WaitDelayBoundsOutputHeldOpenByALeftoverProcess) {
  // The config is chosen so that, as the expectation shows, output stays open past the 200 ms
  // delay; the text written before that must still be in Stdout.
  std::string fake = installFake("linger=2\nview=800x600\n");
  Command probe = cmd(fake, {"-e"});
  probe.WaitDelay = 200ms;
  auto r = runner_.Run(Context::Background(), probe);
  EXPECT_TRUE(r.Err.Is(kWaitDelayExpired)) << r.Err;
  EXPECT_NE(r.Stdout.find("viewWidth=800;viewHeight=600;"), std::string::npos) << r.Stdout;
}

TEST_F(ProcessTest, StartFailuresAreTyped) {
  std::string plain = dir_ + "/not-executable";
  // A file written by ofstream has no execute bit, which gives the "permission denied" case.
  std::ofstream(plain) << "data";
  struct Case {
    std::string path;
    const base::Sentinel* kind;
    std::string text;
  };
  std::vector<Case> cases = {
      {dir_ + "/missing", &kProcessStart,
       "start process: " + dir_ + "/missing: no such file or directory"},
      {plain, &kProcessStart, "start process: " + plain + ": permission denied"},
      {"inkrelay-no-such-program", &kCommandNotFound,
       "executable file not found in PATH: inkrelay-no-such-program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Run and Start must report each failure with the same text.
    auto r = runner_.Run(Context::Background(), cmd(c.path));
    EXPECT_TRUE(r.Err.Is(*c.kind)) << r.Err;
    EXPECT_EQ(r.Err.text(), c.text);
    auto started = runner_.Start(detached(c.path));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), c.text);
  }
  // A bare name is found through PATH.
  auto found = runner_.Run(Context::Background(), cmd("echo", {"found"}));
  EXPECT_EQ(found.Stdout, "found\n");
  EXPECT_FALSE(found.Err) << found.Err;
}

TEST_F(ProcessTest, StartedChildCanBeSignalledAndAwaited) {
  auto child = runner_.Start(detached("/bin/sleep", {"30"}));
  ASSERT_TRUE(child) << child.error();
  EXPECT_GT((*child)->Pid(), 0);

  auto [shortCtx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  // The short wait ends with the deadline while the child keeps running, so the signal that
  // follows still reaches it.
  EXPECT_TRUE((*child)->Wait(shortCtx).Is(base::kDeadlineExceeded));

  EXPECT_FALSE((*child)->Signal(SIGTERM));
  base::Error exit = (*child)->Wait(Context::Background());
  EXPECT_EQ(exit.text(), "process failed: signal: terminated");
  // After Wait has collected the exit, a further signal reports kProcessDone instead of reaching
  // another process.
  EXPECT_TRUE((*child)->Signal(SIGKILL).Is(kProcessDone));

  // cmd leaves both streams at kCapture, which Start must refuse.
  auto captured = runner_.Start(cmd("/bin/echo"));
  EXPECT_FALSE(captured);
}

}  // namespace
}  // namespace inkrelay::platform
