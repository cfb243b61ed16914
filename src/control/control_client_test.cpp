/*
 * Tests the client side of the control channel against real files and a real Unix socket under
 * /tmp: the session file checks, the directory and socket checks, the shape of the request, the
 * limits on replies, and the stop confirmation. ScriptedSocket stands up a socket at the path
 * derived from the fixture's ticket, so requestDeviceControl reaches it through the ordinary
 * session-file lookup. Each table-driven test clears the file or directory it changes before every
 * case, so no case sees another's leftovers.
 */
#include "control/control_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/task.h"
#include "control/control_test_support.h"
#include "net/listener.h"
#include "net/server.h"
#include "platform/clock.h"

namespace inkrelay::control {
namespace {

using base::Context;
using base::Error;
using base::OrderedJson;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A control socket for the test's ticket whose answers the test writes.
class ScriptedSocket {
 public:
  // The directory must not already exist, because mkdir fails on an existing one; two
  // ScriptedSockets for one ticket would therefore fail this check.
  ScriptedSocket(const std::string& ticket, net::Handler handler)
      : paths_(pairingControlPath(ticket)), http_(std::move(handler)) {
    EXPECT_EQ(::mkdir(paths_.Dir.c_str(), 0700), 0);
    auto listener = net::ListenUnix(paths_.Socket);
    EXPECT_TRUE(listener.has_value());
    ::chmod(paths_.Socket.c_str(), 0600);
    // Serve keeps running on its own task until the destructor's Shutdown makes it return.
    serving_ = std::make_unique<base::Task>(
        [this, l = std::make_shared<net::Listener>(std::move(*listener))] {
          (void)http_.Serve(std::move(*l));  // Ends with the shutdown below.
        });
  }
  // Shuts the server down first so that Serve returns and the socket file goes away, then drops
  // the task, and only then removes the directory, which rmdir removes only when it is empty.
  ~ScriptedSocket() {
    (void)http_.Shutdown(Context::WithTimeout(Context::Background(), 5s).ctx);
    serving_.reset();
    ::rmdir(paths_.Dir.c_str());
  }

 private:
  PairingControlPaths paths_;
  net::Server http_;
  std::unique_ptr<base::Task> serving_;
};

class ControlClientTest : public ControlTest {
 protected:
  // In the session-file tests no socket exists, so the error comes back before any request is
  // sent, whatever the path.
  base::Result<std::string> call(const std::string& path = "/api/device/stop") {
    return requestDeviceControl(Context::Background(), fs_, sessionFile_, path);
  }
  platform::LinuxFileSystem fs_;
  // The content type is set before WriteHeader, because headers are sent with the status.
  static void reply(net::ResponseWriter& w, int status, const std::string& body) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(body);
  }
};

std::string sessionWithTicket(const std::string& ticket) {
  return base::CompactJSON(OrderedJson{{"active", false}, {"version", 1}, {"ticket", ticket}});
}

TEST_F(ControlClientTest, SessionFileMustBeAPlainSmallRecord) {
  // Files that pass every session check reach the socket check, which finds no
  // receiver for them.
  const base::Sentinel& passes = kControlDirectoryUnavailable;
  const std::string good = sessionWithTicket(ticket_);
  // Pads the valid record with spaces to exactly size bytes, so padded(16384) is still a valid
  // record at the largest size the reader accepts; size must be at least good.size().
  auto padded = [&good](size_t size) { return good + std::string(size - good.size(), ' '); };
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    const base::Sentinel& expected;
  };
  // A valid record elsewhere, so the link case fails only because the path is a link, not because
  // of what it points to.
  const std::string other = root_ + "/other.json";
  writeFile(other, good);
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, kDeviceSessionUnavailable},
      {"link", [&](const std::string& p) { fs::create_symlink(other, p); },
       kDeviceSessionUnavailable},
      {"directory", [](const std::string& p) { fs::create_directory(p); },
       kDeviceSessionUnavailable},
      {"16385 bytes", [&](const std::string& p) { writeFile(p, padded(16385)); },
       kDeviceSessionUnavailable},
      {"16384 bytes", [&](const std::string& p) { writeFile(p, padded(16384)); }, passes},
      {"not JSON", [](const std::string& p) { writeFile(p, "ticket=abc"); }, kInvalidDeviceSession},
      {"not an object", [](const std::string& p) { writeFile(p, "[]"); }, kInvalidDeviceSession},
      {"no ticket", [](const std::string& p) { writeFile(p, "{\"active\":false}"); },
       kInvalidDeviceSession},
      {"ticket of 11", [](const std::string& p) { writeFile(p, sessionWithTicket("abcdefghijk")); },
       kInvalidDeviceSession},
      {"ticket of 12",
       [](const std::string& p) { writeFile(p, sessionWithTicket("abcdefghijkl")); }, passes},
      {"ticket of 128",
       [](const std::string& p) { writeFile(p, sessionWithTicket(std::string(128, 'a'))); },
       passes},
      {"ticket of 129",
       [](const std::string& p) { writeFile(p, sessionWithTicket(std::string(129, 'a'))); },
       kInvalidDeviceSession},
      {"ticket with a dot",
       [](const std::string& p) { writeFile(p, sessionWithTicket("abcdefghijk.")); },
       kInvalidDeviceSession},
      {"ticket not text",
       [](const std::string& p) { writeFile(p, "{\"ticket\":123456789012345}"); },
       kInvalidDeviceSession},
      {"member of the wrong type",
       [&](const std::string& p) {
         // Here "active" is text instead of a boolean.
         writeFile(p, base::CompactJSON(OrderedJson{{"active", "no"}, {"ticket", ticket_}}));
       },
       kInvalidDeviceSession},
      {"malformed time",
       [&](const std::string& p) {
         // "startedAt" must parse as a time, so plain text makes the whole record invalid.
         writeFile(p, base::CompactJSON(OrderedJson{{"ticket", ticket_}, {"startedAt", "today"}}));
       },
       kInvalidDeviceSession},
      {"unknown member",
       [&](const std::string& p) {
         // Unknown members are ignored, so this record still reaches the socket check.
         writeFile(p, base::CompactJSON(OrderedJson{{"ticket", ticket_}, {"extra", {1, 2}}}));
       },
       passes},
      {"full record", [this](const std::string&) { writeSession(ticket_); }, passes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all also clears the directory left by the directory case, and leaves nothing at all
    // for the missing case.
    fs::remove_all(sessionFile_);
    c.make(sessionFile_);
    auto result = call();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.expected.text);
  }
}

TEST_F(ControlClientTest, SocketMustBePrivateAndReal) {
  const PairingControlPaths paths = pairingControlPath(ticket_);
  // Beside the control directory: the 0660 case hard-links from it, which a
  // temporary directory on another file system would not allow.
  const std::string elsewhere = paths.Dir + "-elsewhere";
  fs::remove_all(elsewhere);
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  struct RemoveAtEnd {
    std::string path;
    ~RemoveAtEnd() { fs::remove_all(path); }
  } removeElsewhere{elsewhere};
  // A real listening socket outside the control directory, which the link and hard-link cases
  // point at; it stays open for the whole test.
  auto realSocket = net::ListenUnix(elsewhere + "/s");
  ASSERT_TRUE(realSocket.has_value());
  ::chmod((elsewhere + "/s").c_str(), 0600);

  auto privateDir = [&] { ASSERT_EQ(::mkdir(paths.Dir.c_str(), 0700), 0); };
  struct Case {
    std::string name;
    std::function<void()> make;
    const base::Sentinel& expected;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, kControlDirectoryUnavailable},
      {"directory is a link", [&] { fs::create_directory_symlink(elsewhere, paths.Dir); },
       kControlDirectoryUnavailable},
      {"directory is a file", [&] { writeFile(paths.Dir, ""); }, kControlDirectoryUnavailable},
      {"directory 0750",
       [&] {
         privateDir();
         ::chmod(paths.Dir.c_str(), 0750);
       },
       kControlDirectoryPermissionsInvalid},
      {"no socket", privateDir, kControlSocketUnavailable},
      {"socket is a link",
       [&] {
         privateDir();
         fs::create_symlink(elsewhere + "/s", paths.Socket);
       },
       kControlSocketUnavailable},
      {"regular file",
       [&] {
         privateDir();
         writeFile(paths.Socket, "");
         ::chmod(paths.Socket.c_str(), 0600);
       },
       kControlSocketPermissionsInvalid},
      {"socket 0660",
       [&] {
         privateDir();
         // A hard link shares the original socket's inode, so the chmod below also makes the
         // original 0660; that is why this case comes last.
         fs::create_hard_link(elsewhere + "/s", paths.Socket);
         ::chmod(paths.Socket.c_str(), 0660);
       },
       kControlSocketPermissionsInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths.Dir);
    c.make();
    auto result = pairingControlClientPath(fs_, ticket_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.expected.text);
    // call() reads the valid session file and then runs the same socket check, so it must return
    // the same error.
    EXPECT_EQ(call().error().text(), c.expected.text);
  }
  // Removes the last case's directory; the socket elsewhere is removed by removeElsewhere.
  fs::remove_all(paths.Dir);
}

TEST_F(ControlClientTest, SendsTheBearerPostAndTakesOnlyAPlainSmallSuccess) {
  std::mutex mu;
  net::Request seen;   // Guarded by mu.
  std::string script;  // Guarded by mu.
  auto release = Context::WithCancel(Context::Background());
  ScriptedSocket socket(ticket_, [&](net::ResponseWriter& w, net::Request& r) {
    std::string what;
    {
      std::lock_guard lock(mu);
      // Copies the request but drops its body, keeping ContentLength so the test can check that
      // the POST was empty.
      seen = r;
      seen.Body = nullptr;
      seen.ContentLength = r.ContentLength;
      what = script;
    }
    if (what == "4096") reply(w, 200, std::string(4096, 'x'));
    if (what == "4097") reply(w, 200, std::string(4097, 'x'));
    if (what == "redirect") {
      w.Header().Set("Location", "/api/device/stop");
      reply(w, 302, "");
    }
    if (what == "busy") reply(w, 409, "{\"error\":\"receiver_busy\"}");
    if (what == "silent") {
      // The client gives up after 1.5 s, which gives kDeviceControlUnconfirmed; the handler waits
      // for up to 30 s, or until release at the end of the test, so that the socket's 5 s shutdown
      // is not held up.
      release.ctx.WaitFor(30s);
      reply(w, 200, "{}");
    }
  });
  auto scripted = [&](const std::string& s) {
    std::lock_guard lock(mu);
    script = s;
  };

  scripted("4096");
  // The query is passed already escaped, and the checks below confirm it arrives unchanged, with
  // the Host set to the control host name.
  auto ok = call("/api/device/draw-qr?image=add-code-1.png&layout=%7B%7D");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->size(), 4096u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.Method, "POST");
    EXPECT_EQ(seen.Host, "zrq-control");
    EXPECT_EQ(seen.Path, "/api/device/draw-qr");
    EXPECT_EQ(seen.RawQuery, "image=add-code-1.png&layout=%7B%7D");
    EXPECT_EQ(seen.Header.Get("Authorization"), "Bearer " + ticket_);
    EXPECT_EQ(seen.ContentLength, 0);
  }

  struct Case {
    std::string script;
    const base::Sentinel& expected;
  };
  // 4097 bytes is one over the 4096-byte limit; the 302 is not followed; a 409 is refused whatever
  // its body says.
  for (const Case& c :
       {Case{"4097", kDeviceControlRefused}, Case{"redirect", kDeviceControlRefused},
        Case{"busy", kDeviceControlRefused}, Case{"silent", kDeviceControlUnconfirmed}}) {
    SCOPED_TRACE(c.script);
    scripted(c.script);
    auto result = call();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.expected.text);
  }
  release.cancel();
}

TEST_F(ControlClientTest, StopNeedsAConfirmation) {
  std::mutex mu;
  int status = 200;  // Guarded by mu.
  std::string body;  // Guarded by mu.
  ScriptedSocket socket(ticket_, [&](net::ResponseWriter& w, net::Request&) {
    std::lock_guard lock(mu);
    reply(w, status, body);
  });
  struct Case {
    int status;
    std::string body;
    bool confirmed;
  };
  // Extra members and a trailing newline still count as a confirmation; "stopping" must be the
  // boolean true, the body must be a single JSON object with nothing after it, and a non-200
  // status fails even with a confirming body.
  const std::vector<Case> cases = {
      {200, "{\"stopping\":true}\n", true},
      {200, "{\"stopping\":true,\"note\":1}", true},
      {200, "{\"stopping\":false}", false},
      {200, "{\"stopping\":\"true\"}", false},
      {200, "{}", false},
      {200, "true", false},
      {200, "{\"stopping\":true} {}", false},
      {409, "{\"stopping\":true}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    {
      std::lock_guard lock(mu);
      status = c.status;
      body = c.body;
    }
    Error err = RequestDeviceStop(Context::Background(), fs_, sessionFile_);
    if (c.confirmed) {
      EXPECT_FALSE(err) << err;
    } else {
      EXPECT_EQ(err.text(), "device stop refused or unconfirmed");
    }
  }
}

}  // namespace
}  // namespace inkrelay::control
