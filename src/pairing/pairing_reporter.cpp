/*
 * Enrolls the device with the pairing service and then keeps its local address announced there.
 * EnrollPairingDevice and PairingReporter::New both reduce the configured endpoint to its scheme
 * and authority and check the id and secret. Enrollment then sends one bounded POST, while New
 * builds a client for the reporter. Run loops once per kReportInterval: it reads a snapshot, sends
 * a heartbeat with a deadline, may fetch an invitation, and sends a stop when the device goes
 * offline or the run ends. RequestInvitation may be called while Run waits; it raises
 * refreshInvitation_, which cuts the wait short. Status words go to the configured callback, and
 * the two diagnostic functions turn errors into short codes.
 */
#include "pairing/pairing_reporter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base/json.h"
#include "base/utf8.h"
#include "net/url.h"
#include "pairing/pairing_replies.h"
#include "pairing/pairing_transport.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/random.h"

namespace inkrelay::pairing {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using namespace std::chrono_literals;

namespace {

constexpr auto kExchangeTimeout = 5s;
constexpr auto kReportInterval = 10s;
// How far ahead a heartbeat lets the service believe the address.
constexpr auto kAdvertiseAhead = 60s;
// Seconds, sent as "pairingMaxAgeSeconds" with each heartbeat unless a service that refuses it has
// forced kLegacyMaxAge.
constexpr int64_t kMaxAge = 1800;
// The max age of a service that refuses longer ones as an invalid session.
constexpr int64_t kLegacyMaxAge = 300;
// Reply bodies are read up to this many bytes; a longer body is flagged as too large instead of
// being read.
constexpr int64_t kMaxReplyBytes = 4096;
// Random bytes behind each session id; a new id is drawn whenever the session starts over.
constexpr size_t kSessionIDBytes = 18;
// Sequences must stay below 2^53, past which a double can no longer hold every integer exactly.
constexpr uint64_t kSequenceLimit = uint64_t{1} << 53;

// Codes stored in an ApiError so that the diagnostics can tell an enrollment HTTP failure from a
// report one, and an invalid-session refusal from other 400s.
constexpr char kEnrollmentHTTPCode[] = "enrollment_http";
constexpr char kReportHTTPCode[] = "pairing_http";
constexpr char kInvalidSessionCode[] = "invalid_session";

const char* const kInvalidEnrollmentEndpoint = "invalid enrollment endpoint";
const char* const kInvalidEnrollmentIdentity = "invalid enrollment identity";
const char* const kEnrollmentRequiresHTTPS = "enrollment endpoint requires HTTPS";
const char* const kEnrollmentRequestInvalid = "enrollment request invalid";
const char* const kSequenceUnavailable = "pairing sequence unavailable";
const char* const kSessionUnavailable = "pairing session unavailable";

// 1 to 80 characters of valid UTF-8 without control characters below U+0020 or U+007F.
bool validLabel(std::string_view s) {
  // Characters are counted by skipping UTF-8 continuation bytes (10xxxxxx): "é" is two bytes but
  // counts as one. A byte check suffices for controls, since every byte of a multi-byte character
  // is 0x80 or above.
  if (!base::ValidUTF8(s)) return false;
  size_t chars = 0;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
    if ((c & 0xc0) != 0x80) ++chars;
  }
  return chars >= 1 && chars <= 80;
}

bool loopbackLiteral(const std::string& host) {
  std::array<uint8_t, 16> buf{};
  if (::inet_pton(AF_INET, host.c_str(), buf.data()) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), buf.data()) == 1) {
    static constexpr std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
    return buf == kLoopback6;
  }
  return false;
}

enum class EndpointProblem { kNone, kInvalid, kNeedsHTTPS };

// The endpoint's scheme and host ("https://host:port"), or what is wrong with it.
std::pair<std::string, EndpointProblem> normaliseEndpoint(std::string_view endpoint,
                                                          bool allowLoopbackHTTP) {
  auto url = net::ParseURL(endpoint);
  if (!url || !url->HasAuthority || net::Hostname(*url).empty() ||
      url->RawAuthority.find('@') != std::string::npos || !url->RawQuery.empty() ||
      url->ForceQuery || endpoint.find('#') != std::string_view::npos ||
      (!url->RawPath.empty() && url->RawPath != "/")) {
    return {"", EndpointProblem::kInvalid};
  }
  // Plain HTTP is allowed only when the caller opts in and the host is a loopback literal; any
  // other scheme needs HTTPS.
  bool loopbackHTTP = url->Scheme == "http" && allowLoopbackHTTP && loopbackLiteral(net::Hostname(*url));
  if (url->Scheme != "https" && !loopbackHTTP) return {"", EndpointProblem::kNeedsHTTPS};
  // A port out of range or a host no client could dial.
  if (!net::ParseHTTPURL(endpoint)) return {"", EndpointProblem::kInvalid};
  return {url->Scheme + "://" + url->RawAuthority, EndpointProblem::kNone};
}

// The id may be 16 to 80 characters here, fewer than the 128 ValidDeviceID allows; the secret must
// be exactly 43 characters.
bool validDeviceIDAndSecret(std::string_view id, std::string_view secret) {
  return URLSafeToken(id, 16, 80) && URLSafeToken(secret, 43, 43);
}

// A reply is judged by its status first: only the statuses in readBody have
// their bodies read (at most kMaxReplyBytes), so a long error page from a
// proxy is still its status.
net::Client newClient(net::Dialer dialer, std::function<bool(int status)> readBody) {
  // Each reply is read once through the options below; the caller gives only the dialer and the
  // statuses whose bodies are wanted.
  return net::Client(net::ClientOptions{
      .Dial = std::move(dialer), .MaxBodyBytes = kMaxReplyBytes, .ReadBody = std::move(readBody)});
}

bool enrollmentBody(int status) { return status == 200; }
// A refusal with 400 may name the session as invalid.
bool reportBody(int status) { return status == 200 || status == 400; }

net::ClientRequest jsonPost(const std::string& url, const std::string& secret, std::string body) {
  net::ClientRequest req;
  req.Method = "POST";
  req.URL = url;
  req.Header.Set("Content-Type", "application/json");
  // The secret travels only in this header; the error texts built from the reply carry only the
  // status.
  req.Header.Set("Authorization", "Bearer " + secret);
  req.Body = std::move(body);
  return req;
}

int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Only errors made with the enrollment code give a status; transport and report errors give
// nullopt.
std::optional<int> EnrollmentHTTPStatus(const Error& err) {
  const base::ApiError* api = err.AsApi();
  if (api && api->Code == kEnrollmentHTTPCode) return api->Status;
  return std::nullopt;
}

Error EnrollPairingDevice(const Context& ctx, const PairingEnrollmentConfig& config) {
  auto [endpoint, problem] = normaliseEndpoint(config.Endpoint, config.AllowLoopbackHTTP);
  if (problem == EndpointProblem::kInvalid) return Error::Text(kInvalidEnrollmentEndpoint);
  if (problem == EndpointProblem::kNeedsHTTPS) return Error::Text(kEnrollmentRequiresHTTPS);
  if (!validDeviceIDAndSecret(config.DeviceID, config.Secret) || !validLabel(config.Name) ||
      !validLabel(config.Model)) {
    return Error::Text(kInvalidEnrollmentIdentity);
  }
  if (!config.Clock || !config.Transport) {
    return Error::Text("enrollment needs a clock and a transport");
  }
  base::OrderedJson body;
  body["deviceId"] = config.DeviceID;
  body["name"] = config.Name;
  body["model"] = config.Model;
  // The five-second bound starts before the request is built and also covers dialling and reading
  // the reply.
  auto bounded = config.Clock->WithTimeout(ctx, kExchangeTimeout);
  auto req = jsonPost(endpoint + "/api/pairing/device/enroll", config.Secret, base::CompactJSON(body));
  // The joined URL must still parse as an HTTP URL before it is used.
  if (!net::ParseHTTPURL(req.URL)) return Error::Text(kEnrollmentRequestInvalid);
  auto dialer = config.Transport(endpoint);
  if (!dialer) return dialer.error();
  auto reply = newClient(std::move(*dialer), enrollmentBody).Do(bounded.ctx, req);
  bounded.cancel();
  // Transport failures are reduced to their diagnostic form, so the text of the raw network error
  // does not leave here.
  if (!reply) return pairingTransportDiagnostic(reply.error()).AsError();
  // Any status other than 200 becomes an ApiError that keeps the status, which
  // EnrollmentHTTPStatus and pairingEnrollmentDiagnostic read back; the body is not looked at.
  if (reply->Status != 200) {
    return Error::Api(reply->Status, kEnrollmentHTTPCode,
                      "enrollment HTTP status " + std::to_string(reply->Status));
  }
  // A 200 whose body passed kMaxReplyBytes is refused rather than parsed from a cut-off text.
  if (reply->BodyTooLarge) return Error::Text(kEnrollmentResponseInvalid);
  return DecodeEnrollmentReply(reply->Body, config.DeviceID);
}

std::string pairingEnrollmentDiagnostic(const Error& err) {
  // A status outside 100 to 599 does not name a code; such an error falls through to the checks
  // below.
  if (auto status = EnrollmentHTTPStatus(err); status && *status >= 100 && *status <= 599) {
    return "enrollment_http_" + std::to_string(*status);
  }
  if (auto code = PairingDiagnosticCode(err)) return "enrollment_" + *code;
  const std::string& text = err.text();
  if (text == kEnrollmentResponseInvalid) return "enrollment_response_invalid";
  if (text == kInvalidEnrollmentEndpoint || text == kEnrollmentRequiresHTTPS) {
    return "enrollment_endpoint_invalid";
  }
  if (text == kInvalidEnrollmentIdentity) return "enrollment_identity_invalid";
  if (text == kEnrollmentRequestInvalid) return "enrollment_request_invalid";
  return "enrollment_failure_unclassified";
}

// The ticket must be 12 to 128 URL-safe characters. The local URL must be http with a bare
// authority, and its host must be an IPv4 literal, or an IPv4-mapped IPv6 one (::ffff:a.b.c.d), in
// 10/8, 127/8, 172.16/12 or 192.168/16.
bool validPairingSnapshot(const PairingSnapshot& snapshot) {
  if (!URLSafeToken(snapshot.Ticket, 12, 128)) return false;
  std::string_view local = snapshot.LocalURL;
  if (local.find_first_of("?#") != std::string_view::npos) return false;
  auto url = net::ParseURL(local);
  if (!url || url->Scheme != "http" || !url->HasAuthority ||
      url->RawAuthority.find('@') != std::string::npos ||
      (!url->RawPath.empty() && url->RawPath != "/")) {
    return false;
  }
  const std::string host = net::Hostname(*url);
  std::array<uint8_t, 16> buf{};
  std::array<uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, host.c_str(), v4.data()) != 1) {
    if (::inet_pton(AF_INET6, host.c_str(), buf.data()) != 1) return false;
    static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(kMapped.begin(), kMapped.end(), buf.begin())) return false;
    std::copy(buf.begin() + 12, buf.end(), v4.begin());
  }
  // For 172.x the top four bits of the second byte must be 0001: 172.31 gives 31 & 0xf0 = 16 and
  // passes, 172.32 gives 32 and fails.
  return v4[0] == 10 || v4[0] == 127 || (v4[0] == 172 && (v4[1] & 0xf0) == 16) ||
         (v4[0] == 192 && v4[1] == 168);
}

// Codes look like "heartbeat_http_400" or "stop_response_invalid"; an unknown kind is never echoed
// into a code.
std::string pairingReportDiagnostic(std::string_view kind, const Error& err) {
  if (kind != "heartbeat" && kind != "invitation" && kind != "stop") {
    return "report_failure_unclassified";
  }
  std::string k(kind);
  const base::ApiError* api = err.AsApi();
  // An invalid-session refusal is reported under its HTTP status like any other refused report.
  if (api && (api->Code == kReportHTTPCode || api->Code == kInvalidSessionCode) &&
      api->Status >= 100 && api->Status <= 599) {
    return k + "_http_" + std::to_string(api->Status);
  }
  if (auto code = PairingDiagnosticCode(err)) return k + "_" + *code;
  const std::string& text = err.text();
  if (text == kPairingResponseInvalid || text == kPairingInvitationInvalid ||
      text == kPairingShortCodeInvalid) {
    return k + "_response_invalid";
  }
  if (text == kSequenceUnavailable) return k + "_sequence_unavailable";
  return k + "_failure_unclassified";
}

// Checks everything Run will dereference, then obtains the dialer once; the reporter reuses that
// one client for every report.
Result<std::unique_ptr<PairingReporter>> PairingReporter::New(PairingReporterConfig config) {
  auto [endpoint, problem] = normaliseEndpoint(config.Endpoint, config.AllowLoopbackHTTP);
  if (problem == EndpointProblem::kInvalid) return Fail(Error::Text("invalid pairing endpoint"));
  if (problem == EndpointProblem::kNeedsHTTPS) {
    return Fail(Error::Text("pairing endpoint requires HTTPS"));
  }
  if (!validDeviceIDAndSecret(config.DeviceID, config.Secret) || !config.Snapshot ||
      !config.NextSequence || !config.Transport || !config.Clock || !config.Random) {
    return Fail(Error::Text("invalid pairing reporter configuration"));
  }
  auto dialer = config.Transport(endpoint);
  if (!dialer) return Fail(dialer.error());
  return std::unique_ptr<PairingReporter>(
      new PairingReporter(std::move(config), std::move(endpoint), std::move(*dialer)));
}

Result<std::unique_ptr<PairingReporter>> NewPairingReporter(PairingReporterConfig config) {
  return PairingReporter::New(std::move(config));
}

PairingReporter::PairingReporter(PairingReporterConfig config, std::string endpoint,
                                 net::Dialer dialer)
    : config_(std::move(config)),
      endpoint_(std::move(endpoint)),
      client_(newClient(std::move(dialer), reportBody)) {}

void PairingReporter::status(std::string_view word) const {
  if (config_.Status) config_.Status(word);
}

// The random source's own error is replaced with kSessionUnavailable.
Result<std::string> PairingReporter::newSessionID() {
  auto id = platform::randomToken(*config_.Random, kSessionIDBytes);
  if (!id) return Fail(Error::Text(kSessionUnavailable));
  return id;
}

// Gives false when no run is active or a request is already waiting, so repeated requests merge
// into one.
bool PairingReporter::RequestInvitation() {
  if (!running_.load() || refreshInvitation_.Pending()) return false;
  refreshInvitation_.Raise();
  return true;
}

Result<PairingReportReply> PairingReporter::report(const Context& ctx, std::string_view kind,
                                                       int64_t maxAge, const std::string& sessionID,
                                                       const PairingSnapshot* snapshot,
                                                       int64_t expiresAt) {
  // The sequence is drawn before anything is sent, so a request that fails later has still called
  // NextSequence. Zero and values of 2^53 and above are refused.
  auto sequence = config_.NextSequence();
  if (!sequence || *sequence == 0 || *sequence >= kSequenceLimit) {
    return Fail(Error::Text(kSequenceUnavailable));
  }
  // A heartbeat always carries a max age; other kinds carry one only when the caller passes it.
  if (kind == "heartbeat" && maxAge == 0) maxAge = kMaxAge;
  base::OrderedJson body;
  // The JSON object keeps insertion order, so members appear in the body in the order they are set
  // here.
  if (maxAge != 0) body["pairingMaxAgeSeconds"] = maxAge;
  body["deviceId"] = config_.DeviceID;
  body["sequence"] = *sequence;
  if (!sessionID.empty()) body["sessionId"] = sessionID;
  if (snapshot && !snapshot->LocalURL.empty()) body["localUrl"] = snapshot->LocalURL;
  if (snapshot && !snapshot->Ticket.empty()) body["ticket"] = snapshot->Ticket;
  if (expiresAt != 0) body["expiresAt"] = expiresAt;

  auto req = jsonPost(endpoint_ + "/api/pairing/device/" + std::string(kind), config_.Secret,
                      base::CompactJSON(body));
  if (!net::ParseHTTPURL(req.URL)) return Fail(Error::Text("pairing request invalid"));
  auto bounded = config_.Clock->WithTimeout(ctx, kExchangeTimeout);
  auto reply = client_.Do(bounded.ctx, req);
  bounded.cancel();
  if (!reply) return Fail(pairingTransportDiagnostic(reply.error()).AsError());
  // A 400 counts as an invalid session only when its body was read in full and names it; Run uses
  // this code to fall back to kLegacyMaxAge.
  if (reply->Status != 200) {
    bool invalidSession =
        reply->Status == 400 && !reply->BodyTooLarge && InvalidSessionRefusal(reply->Body);
    return Fail(Error::Api(reply->Status, invalidSession ? kInvalidSessionCode : kReportHTTPCode,
                           "pairing HTTP status " + std::to_string(reply->Status)));
  }
  // A 200 with a cut-off body is refused before decoding.
  if (reply->BodyTooLarge) return Fail(Error::Text(kPairingResponseInvalid));
  return DecodePairingReportReply(kind, reply->Body);
}

// The stop carries no session, snapshot or deadline. It reports "offline" when confirmed;
// otherwise it reports a diagnostic followed by "stop_unconfirmed".
void PairingReporter::sendStop() {
  // The run's context has usually ended by now: the stop gets its own bound.
  auto r = report(Context::Background(), "stop", 0, "", nullptr, 0);
  if (r) {
    status("offline");
  } else {
    status(pairingReportDiagnostic("stop", r.error()));
    status("stop_unconfirmed");
  }
}

Error PairingReporter::Run(const Context& ctx) {
  // exchange sets the flag and returns its old value in one step, so a second concurrent Run fails
  // while the first keeps going.
  if (running_.exchange(true)) return Error::Text("pairing reporter already running");
  // Runs on every return: it detaches the wake-up listener, drops any pending request and marks
  // the reporter idle, so RequestInvitation then gives false.
  struct Clear {
    PairingReporter& r;
    ~Clear() {
      r.refreshInvitation_.SetListener({});
      (void)r.refreshInvitation_.TryTake();
      r.running_.store(false);
    }
  } clear{*this};

  // If no first session id can be drawn, the run ends before anything is sent, so no stop is owed.
  auto session = newSessionID();
  if (!session) return session.error();
  std::string sessionID = *session;
  int64_t maxAge = kMaxAge;
  // requested: an invitation was asked for and is still owed. held: one was delivered during this
  // session.
  bool requested = false;
  bool held = false;
  // The first valid ticket seen; a different one later ends the run.
  std::optional<std::string> knownTicket;
  // The last deadline, in milliseconds, that the service accepted; later heartbeats never announce
  // an earlier one.
  int64_t confirmed = 0;
  // Becomes true as soon as a heartbeat is attempted, so a stop is sent even when that heartbeat
  // failed.
  bool online = false;
  platform::Clock& clock = *config_.Clock;
  // Ticks are measured on the steady clock, while deadlines are taken from the wall clock.
  auto nextTick = clock.Steady() + kReportInterval;

  // Ends the run: a device that was online says stop first.
  auto end = [&](Error err) {
    if (online) sendStop();
    return err;
  };
  auto redrawSession = [&]() -> bool {
    auto fresh = newSessionID();
    if (!fresh) return false;
    sessionID = *fresh;
    return true;
  };

  for (;;) {
    if (ctx.Done()) return end({});
    PairingSnapshot snapshot = config_.Snapshot();
    auto now = clock.Now();
    // The deadline is 60 s ahead, or the idle deadline when the source is idle and that comes
    // sooner. Example: idle 20 s from now gives now + 20 s.
    auto deadline = now + kAdvertiseAhead;
    if (!snapshot.Active && snapshot.IdleDeadline < deadline) deadline = snapshot.IdleDeadline;

    // When the source is unusable the device goes offline under a fresh session, and forgets the
    // delivered invitation and the confirmed deadline; the known ticket is kept.
    if (!snapshot.Available || !validPairingSnapshot(snapshot) || !(deadline > now)) {
      if (online) sendStop();
      online = false;
      if (!redrawSession()) return Error::Text(kSessionUnavailable);
      held = false;
      confirmed = 0;
    } else {
      // A new ticket from the same source ends the run, with a stop if the device was online.
      if (knownTicket && *knownTicket != snapshot.Ticket) {
        return end(Error::Text("pairing source session changed"));
      }
      knownTicket = snapshot.Ticket;
      int64_t deadlineMs = unixMillis(deadline);
      // A deadline earlier than the last one confirmed is not sent; the loop just waits for the
      // next tick.
      if (deadlineMs < confirmed) {
        status("deadline_regressed");
      } else {
        online = true;
        auto beat = report(ctx, "heartbeat", maxAge, sessionID, &snapshot, deadlineMs);
        // The retry happens only while the full max age is in use. Once it drops to kLegacyMaxAge
        // it stays there for the rest of the run.
        if (!beat && maxAge == kMaxAge) {
          const base::ApiError* api = beat.error().AsApi();
          if (api && api->Status == 400 && api->Code == kInvalidSessionCode) {
            status("display_capability_legacy");
            maxAge = kLegacyMaxAge;
            beat = report(ctx, "heartbeat", maxAge, sessionID, &snapshot, deadlineMs);
          }
        }
        if (!beat) {
          status(pairingReportDiagnostic("heartbeat", beat.error()));
          status("report_unconfirmed");
          // A failed heartbeat starts a fresh session unless an invitation is held, in which case
          // the session id is kept.
          if (!held) {
            if (!redrawSession()) return end(Error::Text(kSessionUnavailable));
            confirmed = 0;
          }
        } else {
          confirmed = deadlineMs;
          status("online");
          std::optional<PairingReportReply> invitation;
          // A token in the heartbeat reply is used as the invitation itself; only without one is
          // an invitation fetched separately for a pending request.
          if (!beat->PairToken.empty()) {
            invitation = *beat;
          } else if (requested) {
            auto asked = report(ctx, "invitation", 0, sessionID, nullptr, 0);
            if (asked) {
              invitation = *asked;
            } else {
              status(pairingReportDiagnostic("invitation", asked.error()));
              status("invitation_unconfirmed");
            }
          }
          if (invitation) {
            if (config_.Invitation) config_.Invitation(invitation->PairToken);
            if (config_.InvitationDetails) {
              // The last field tells whether this invitation answers a RequestInvitation call.
              config_.InvitationDetails(PairingInvitation{invitation->PairToken,
                                                          invitation->ShortCode,
                                                          invitation->ExpiresAt, requested});
            }
            held = true;
            // Either way a delivered invitation settles any pending request.
            requested = false;
          }
        }
      }
    }

    // Wait for the tick, an invitation request or the end of the run.
    auto wait = Context::WithCancel(ctx);
    // Setting the listener and then checking Pending also catches a request raised just before the
    // listener was set.
    refreshInvitation_.SetListener(wait.cancel);
    if (refreshInvitation_.Pending()) wait.cancel();
    auto left = nextTick - clock.Steady();
    // The sleep may end early when the run's context ends or a request cancels the wait.
    if (left > std::chrono::nanoseconds::zero()) clock.Sleep(wait.ctx, left);
    refreshInvitation_.SetListener({});
    wait.cancel();
    if (ctx.Done()) return end({});
    // A request makes the next loop start at once without moving nextTick. Otherwise nextTick
    // moves past now in whole intervals: 10 s with the clock at 25 s becomes 30 s, and missed
    // ticks are skipped.
    if (refreshInvitation_.TryTake()) {
      requested = true;
    } else {
      while (nextTick <= clock.Steady()) nextTick += kReportInterval;
    }
  }
}

}  // namespace inkrelay::pairing
