/*
 * Asks the running receiver, over its local control socket, for a fresh adding code and turns the
 * reply into something a screen can show. It reads the device session ticket, then sends a POST
 * that carries the ticket as a bearer token over a Unix socket within a five-second budget. It
 * checks the reply's size, its JSON, the expiry window, the six-digit code and the pairing link,
 * then lays the invitation out on the screen's canvas and writes the QR image atomically. Every
 * stage reports a named step, and every failure returns kAddingCodeUnavailable, so only the step
 * names tell causes apart.
 */
#include "app/connection_display.h"

#include <chrono>
#include <mutex>
#include <regex>

#include "base/json.h"
#include "control/control_client.h"
#include "control/pairing_control_socket.h"
#include "display/fbink.h"
#include "net/client.h"
#include "net/url.h"
#include "pairing/pairing_transport.h"
#include "platform/files.h"
#include "platform/filesystem.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "receiver/pairing_image.h"

namespace inkrelay::app {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using namespace std::chrono_literals;

namespace {

constexpr auto kRequestBudget = 5s;
constexpr int64_t kReplyLimit = 4096;
// An expiry closer than this leaves no time to read the code.
constexpr int64_t kMinValidityMs = 5000;
// Invitations never last longer than this (31 minutes).
constexpr int64_t kMaxValidityMs = 1860 * 1000;
// The canvas of a screen without the universal-display marker.
constexpr int kDefaultCanvasWidth = 1264;
constexpr int kDefaultCanvasHeight = 1680;

const std::regex kShortCode("^[0-9]{6}$");
const std::regex kPairFragment("^pair=[A-Za-z0-9_-]{43}$");

bool validPairURL(const std::string& link) {
  size_t hash = link.find('#');
  if (hash == std::string::npos || !std::regex_match(link.substr(hash + 1), kPairFragment)) {
    return false;
  }
  auto url = net::ParseURL(link.substr(0, hash));
  return url && url->Scheme == "https" && url->HasAuthority && !net::Hostname(*url).empty() &&
         url->RawAuthority.find('@') == std::string::npos && url->RawPath == "/pairing/" &&
         url->RawQuery.empty() && !url->ForceQuery;
}

// Milliseconds since the epoch, the unit in which the reply's ExpiresAt is compared.
int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string diagnosticCode(const Error& err) { return pairing::pairingTransportDiagnostic(err).Code; }

}  // namespace

Result<display::ConnectionDisplay> PrepareConnectionDisplayWithDiagnostics(
    const Context& ctx, const std::string& sessionFile, const std::string& imagePath,
    ConnectionDisplayStep step, const ConnectionDisplayEnv& env) {
  const auto started = env.Clock.Steady();
  // The mutex sits in a shared_ptr so that the copy of report captured by the dialer shares one
  // lock with every other reporter, and calls to step never overlap.
  auto stepMu = std::make_shared<std::mutex>();
  auto report = [stepMu, step](const std::string& name) {
    if (!step) return;
    std::lock_guard lock(*stepMu);
    step(name);
  };
  // The destructor reports the elapsed milliseconds on every return path, after any failure step,
  // because elapsed is destroyed only as the function returns.
  struct Elapsed {
    std::function<void()> f;
    ~Elapsed() { f(); }
  } elapsed{[&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  env.Clock.Steady() - started)
                  .count();
    report("elapsed_ms_" + std::to_string(ms));
  }};
  // Every failure reports its step name and returns the same error, so the name is the only record
  // of the cause.
  auto fail = [&](const std::string& name) -> Result<display::ConnectionDisplay> {
    report(name);
    return Fail(kAddingCodeUnavailable);
  };

  report("begin");
  auto ticket = control::readDeviceSessionTicket(env.FS, sessionFile);
  if (!ticket) {
    return fail(ticket.error().Is(control::kDeviceSessionUnavailable)
                    ? "session_stat_failed"
                    : "session_read_or_validation_failed");
  }
  report("session_read_ok");
  auto socket = control::pairingControlClientPath(env.FS, *ticket);
  if (!socket) return fail("control_socket_unavailable");

  auto bounded = env.Clock.WithTimeout(ctx, kRequestBudget);
  net::ClientRequest request;
  request.Method = "POST";
  request.URL = std::string("http://") + control::kControlHost + "/api/device/adding-code";
  request.Header.Set("Authorization", "Bearer " + *ticket);
  // Parsing the URL built from the constant host catches a malformed request before any connection
  // is made.
  if (!net::ParseHTTPURL(request.URL)) return fail("request_build_failed");

  net::Dialer unix = net::UnixDialer(*socket, env.Clock);
  net::ClientOptions options;
  options.Dial = [unix, report](const Context& c, const net::DialTarget& target)
      -> Result<std::unique_ptr<net::Stream>> {
    report("unix_connect_begin");
    auto stream = unix(c, target);
    report(stream ? "unix_connect_ok" : "unix_connect_" + diagnosticCode(stream.error()));
    return stream;
  };
  // One byte above the limit is allowed, so a body of exactly 4097 bytes reaches the explicit size
  // check below, and anything larger fails inside the client; both end as response_decode_failed.
  options.MaxBodyBytes = kReplyLimit + 1;
  net::ClientTrace trace{
      .ConnectionReady = [&] { report("http_connection_ready"); },
      .HeadersWritten = [&] { report("http_headers_written"); },
      .RequestWritten =
          [&](const Error& err) {
            report(err ? "http_request_" + diagnosticCode(err) : "http_request_written");
          },
      .FirstResponseByte = [&] { report("http_first_response_byte"); },
  };
  request.Trace = &trace;

  report("local_request_begin");
  auto reply = net::Client(options).Do(bounded.ctx, request);
  bounded.cancel();
  if (!reply) {
    // An oversized body counts as a decoding failure, not as a transport error.
    if (reply.error().Is(net::kBodyTooLarge)) return fail("response_decode_failed");
    return fail("local_request_" + diagnosticCode(reply.error()));
  }
  report("local_http_" + std::to_string(reply->Status));
  if (reply->Status != 200) return fail("local_response_rejected");
  if (static_cast<int64_t>(reply->Body.size()) > kReplyLimit) return fail("response_decode_failed");
  auto json = base::ParseStrictJSON(reply->Body);
  if (!json) return fail("response_decode_failed");
  auto record = display::ConnectionDisplayFromJSON(*json);
  if (!record) return fail("response_decode_failed");

  int64_t now = unixMillis(env.Clock.Now());
  // Example: with now = 1,000,000, ExpiresAt must be above 1,005,000 and at most 2,860,000; the
  // negated form also rejects any comparison that is not plainly true.
  if (!(record->ExpiresAt > now + kMinValidityMs) || record->ExpiresAt > now + kMaxValidityMs) {
    return fail("invitation_time_invalid");
  }
  if (!std::regex_match(record->ShortCode, kShortCode)) return fail("short_code_invalid");
  if (!validPairURL(record->PairURL)) return fail("pair_url_invalid");
  report("invitation_valid");

  int width = kDefaultCanvasWidth;
  int height = kDefaultCanvasHeight;
  // Only screens with the universal-display marker are probed; others keep the fixed 1264 by 1680
  // canvas, and a marked screen with no probe fails instead of falling back.
  if (env.UniversalDisplay && env.UniversalDisplay()) {
    auto probed = env.ReadCanvas ? env.ReadCanvas(ctx)
                                 : Result<display::DeviceCanvas>(Fail(Error::Text("no canvas probe")));
    if (!probed) return fail("display_geometry_unavailable");
    width = probed->Width;
    height = probed->Height;
  }
  auto layout = display::buildConnectionLayout(*record, width, height);
  if (!layout) return fail("display_layout_unavailable");
  record->Layout = *layout;
  // The step name carries the whole geometry, for example layout_w1264_h1680 followed by the QR
  // size, its y and the row counts, so diagnostics show the layout that was chosen.
  report("layout_w" + std::to_string(width) + "_h" + std::to_string(height) + "_qr" +
         std::to_string(layout->Geometry.Size) + "_y" + std::to_string(layout->Geometry.Y) +
         "_rows" + std::to_string(layout->BeforeRows) + "_" + std::to_string(layout->BlankRows) +
         "_" + std::to_string(layout->AfterRows));

  auto png = receiver::EncodeQRCodePNG(record->PairURL, layout->Geometry.Size);
  if (!png) return fail("qr_encode_failed");
  // An empty path or the session file's own path is refused, so the image can never replace the
  // ticket file.
  if (imagePath.empty() || imagePath == sessionFile) return fail("qr_write_failed");
  // A truthy result from writeFileAtomically is treated as an error; the image is written with
  // mode 0600.
  if (platform::writeFileAtomically(env.FS, env.Random, imagePath, *png, 0600)) {
    return fail("qr_write_failed");
  }
  report("qr_file_ready");
  return record;
}

}  // namespace inkrelay::app
