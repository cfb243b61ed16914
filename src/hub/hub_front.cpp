/*
 * Turns hub HTTP requests into Store calls and JSON replies. Handler copies the headers it needs
 * from the network request, reads the body up to a size limit, and passes a HubRequest to Handle.
 * Handle routes by path prefix either to device, for enroll, heartbeat, invitation and stop
 * authenticated by a bearer secret hashed with the device id, or to browser, for redeem, locate
 * and forget gated by Origin. Each action checks the method, content type, body members and field
 * formats before touching the store. Store failures become logged 503 replies, and every reply of
 * 400 or more is logged with the client address resolved through the trusted proxies.
 */
#include "hub/hub_front.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <regex>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "hub/credentials.h"
#include "net/ip.h"
#include "pairing/pairing_reporter.h"

namespace inkrelay::hub {

using base::Error;
using base::OrderedJson;

namespace {

// The part of the path after each prefix names the action.
constexpr std::string_view kDevicePrefix = "/api/pairing/device/";
constexpr std::string_view kBrowserPrefix = "/api/pairing/browser/";
// The largest number a device's sequence hands out, and what a JSON number
// keeps exactly.
constexpr uint64_t kMaxSequence = (uint64_t(1) << 53) - 1;
// Upper bound on a heartbeat's pairingMaxAgeSeconds, and also its value when the member is absent.
constexpr int64_t kMaxAgeSecondsLimit = 1800;

// Ids and session ids: 16 to 128 URL-safe characters.
bool validID(const std::string& s) {
  // Static, so the pattern is compiled once; regex_match must cover the whole string.
  static const std::regex id("^[A-Za-z0-9_-]{16,128}$");
  return std::regex_match(s, id);
}
// Device ids are further capped at 80, giving a range of 16 to 80 characters.
bool validDeviceID(const std::string& s) { return s.size() <= 80 && validID(s); }
// Device secrets, pairing tokens and device keys: 43 URL-safe characters.
bool validToken43(const std::string& s) {
  static const std::regex token("^[A-Za-z0-9_-]{43}$");
  return std::regex_match(s, token);
}
bool validSessionID(const std::string& s) { return validID(s); }
bool validCode(const std::string& s) {
  // Exactly six ASCII digits; the code stays a string, so leading zeros are kept.
  return s.size() == 6 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// 1 to 80 characters of valid UTF-8 without control characters.
bool validLabel(const std::string& s) {
  // Checked first so the loop below can count runes by skipping continuation bytes (10xxxxxx). For
  // example, "中文" is 6 bytes but 2 runes.
  if (!base::ValidUTF8(s)) return false;
  size_t runes = 0;
  for (unsigned char c : s) {
    // Only ASCII controls are refused here, because every byte of a multibyte character is 0x80 or
    // above.
    if (c < 0x20 || c == 0x7f) return false;
    if ((c & 0xC0) != 0x80) ++runes;
  }
  return runes >= 1 && runes <= 80;
}

// Every JSON reply gets no-store, nosniff and no-referrer headers, and the compact body ends with
// a newline.
HubReply json(int status, const OrderedJson& body) {
  HubReply r;
  r.Status = status;
  r.Header = {{"Content-Type", "application/json"},
              {"Cache-Control", "no-store"},
              {"X-Content-Type-Options", "nosniff"},
              {"Referrer-Policy", "no-referrer"}};
  r.Body = base::CompactJSON(body) + "\n";
  return r;
}

// A refusal of the device protocol: the machine code alone.
HubReply deviceError(int status, std::string_view code) {
  return json(status, OrderedJson{{"error", code}});
}

// A refusal a person reads: the code and a Chinese message.
HubReply browserError(int status, std::string_view code, std::string_view message) {
  return json(status, OrderedJson{{"error", code}, {"message", message}});
}

// The browser form adds a readable message; the device form carries only the code.
HubReply unavailable(bool forBrowser) {
  return forBrowser ? browserError(503, "service_unavailable", "服务暂时不可用，请稍后重试。")
                    : deviceError(503, "service_unavailable");
}

bool isJSON(const std::string& contentType) {
  // Drops parameters after ';', trims, and compares case-insensitively, so "Application/JSON;
  // charset=utf-8" passes.
  std::string_view media = contentType;
  media = base::TrimSpace(media.substr(0, media.find(';')));
  return net::EqualFold(media, "application/json");
}

// The object of a JSON body with only the allowed members, or none.
std::optional<OrderedJson> bodyObject(const std::string& body,
                                      std::initializer_list<std::string_view> allowed) {
  auto v = base::ParseStrictJSON(body);
  // A member outside allowed makes RequireKnownMembers return an error, which rejects the whole
  // body.
  if (!v || !v->is_object() || base::RequireKnownMembers(*v, allowed)) return std::nullopt;
  return std::move(*v);
}

std::optional<std::string> stringMember(const OrderedJson& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> integerMember(const OrderedJson& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end()) return std::nullopt;
  // Large integers may parse as unsigned; values above INT64_MAX are refused instead of wrapped.
  // Floats and strings give nothing, so "sequence": 1.0 is invalid.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

OrderedJson locatedJSON(const Located& l) {
  // online mirrors whether a live presence exists, and only then are localUrl, ticket and
  // expiresAt sent.
  OrderedJson o{
      {"device",
       OrderedJson{{"id", l.Device.ID}, {"name", l.Device.Name}, {"model", l.Device.Model}}},
      {"online", l.Live.has_value()}};
  if (l.Live) {
    o["localUrl"] = l.Live->LocalURL;
    o["ticket"] = l.Live->Ticket;
    o["expiresAt"] = l.Live->ExpiresAtMs;
  }
  // A LastSeenMs of zero or less is sent as null.
  if (l.LastSeenMs > 0) {
    o["lastSeenAt"] = l.LastSeenMs;
  } else {
    o["lastSeenAt"] = nullptr;
  }
  return o;
}

std::string hostOf(const std::string& hostPort) {
  if (hostPort.starts_with('[')) {
    size_t end = hostPort.find(']');
    return end == std::string::npos ? std::string() : hostPort.substr(1, end - 1);
  }
  size_t colon = hostPort.rfind(':');
  return colon == std::string::npos ? hostPort : hostPort.substr(0, colon);
}

bool trusted(const net::IP& ip, const std::vector<net::IP>& proxies) {
  return std::find(proxies.begin(), proxies.end(), ip) != proxies.end();
}

}  // namespace

std::string ClientAddress(const std::string& remoteAddr,
                          const std::vector<std::string>& forwardedFor,
                          const std::vector<net::IP>& trustedProxies) {
  auto peer = net::ParseIP(hostOf(remoteAddr));
  // A peer address that does not parse yields an empty client string.
  if (!peer) return "";
  net::IP client = *peer;
  // The X-Forwarded-For of a peer that is not a trusted proxy is ignored entirely.
  if (!trusted(client, trustedProxies)) return net::IPString(client);
  // Each proxy appends the address it received from; the list is read from
  // the right, through the trusted proxies, to the first other address.
  std::vector<std::string> hops;
  // Several header fields and their comma lists are flattened into one list in order.
  for (const std::string& field : forwardedFor) {
    for (std::string_view part : base::Split(field, ',')) {
      hops.emplace_back(base::TrimSpace(part));
    }
  }
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    auto hop = net::ParseIP(*it);
    if (!hop) hop = net::ParseIP(hostOf(*it));  // "host:port" and "[v6]:port" forms
    // An unparsable hop stops the walk, leaving the last trusted address as the client.
    if (!hop) break;
    client = *hop;
    if (!trusted(client, trustedProxies)) break;
  }
  return net::IPString(client);
}

// Groups clients for the store's attempt limits. IPv4 keeps the full address; IPv6 keeps its first
// eight bytes as a /64, so 2001:db8:1:2:3::4 becomes "2001:db8:1:2::/64". A non-empty unparsable
// string is returned as it is, and an empty one becomes "unknown".
std::string GuessScope(const std::string& clientAddress) {
  auto ip = net::ParseIP(clientAddress);
  if (!ip) return clientAddress.empty() ? "unknown" : clientAddress;
  if (net::IsIPv4(*ip)) return net::IPString(*ip);
  net::IP prefix = *ip;
  std::fill(prefix.begin() + 8, prefix.end(), 0);
  return net::IPString(prefix) + "/64";
}

HubFront::HubFront(Store& store, platform::Clock& clock, platform::Random& random, HubConfig config,
                   const base::Logger* log)
    : store_(store), clock_(clock), random_(random), config_(std::move(config)), log_(log) {}

int64_t HubFront::nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
      .count();
}

// Any failure of the random source aborts the mint with that error. Expiry is the front's now plus
// the configured lifetime.
base::Result<NewInvitation> HubFront::mint() {
  NewInvitation inv;
  auto token = NewSecretToken(random_);
  if (!token) return base::Fail(token.error());
  auto code = NewShortCode(random_);
  if (!code) return base::Fail(code.error());
  inv.Token = std::move(*token);
  inv.TokenHash = TokenHash(inv.Token);
  inv.Code = std::move(*code);
  inv.ExpiresAtMs = nowMs() + config_.InvitationLifetime.count();
  return inv;
}

HubReply HubFront::Handle(const HubRequest& r) {
  HubReply reply;
  if (r.Path.starts_with(kDevicePrefix)) {
    reply = device(r, std::string_view(r.Path).substr(kDevicePrefix.size()));
  } else if (r.Path.starts_with(kBrowserPrefix)) {
    reply = browser(r, std::string_view(r.Path).substr(kBrowserPrefix.size()));
  } else if (r.Path == "/api/health" && (r.Method == "GET" || r.Method == "HEAD")) {
    reply = json(200, OrderedJson{{"status", "ok"}});
  } else {
    // Unknown paths get the device-style 404 without a message.
    reply = deviceError(404, "not_found");
  }
  // Logged once here; Handler's body refusals bypass Handle and log themselves.
  if (reply.Status >= 400) logRefusal(r, reply);
  return reply;
}

HubReply HubFront::device(const HubRequest& r, std::string_view kind) {
  const bool enroll = kind == "enroll";
  // Unknown actions get 404 before the method check, so a GET to an unknown action is 404 and not
  // 405.
  if (!enroll && kind != "heartbeat" && kind != "invitation" && kind != "stop") {
    return deviceError(404, "not_found");
  }
  if (r.Method != "POST") {
    HubReply reply = deviceError(405, "method_not_allowed");
    reply.Header.emplace_back("Allow", "POST");
    return reply;
  }
  if (!isJSON(r.ContentType)) return deviceError(415, "unsupported_media_type");
  // The bearer prefix is matched case-sensitively with one space; anything else leaves the secret
  // empty, which fails the 43-character check.
  constexpr std::string_view kBearer = "Bearer ";
  std::string secret =
      r.Authorization.starts_with(kBearer) ? r.Authorization.substr(kBearer.size()) : std::string();
  // The secret's format is checked before the body is parsed, so a request with both a bad secret
  // and a bad body gets 401.
  if (!validToken43(secret)) return deviceError(401, "unauthorized");

  const int64_t now = nowMs();
  if (enroll) {
    auto body = bodyObject(r.Body, {"deviceId", "name", "model"});
    if (!body) return deviceError(400, "invalid_request");
    auto id = stringMember(*body, "deviceId");
    auto name = stringMember(*body, "name");
    auto model = stringMember(*body, "model");
    if (!id || !name || !model || !validDeviceID(*id) || !validLabel(*name) ||
        !validLabel(*model)) {
      return deviceError(400, "invalid_request");
    }
    // The store receives only the secret's hash, keyed by the id, and never the secret itself.
    auto outcome = store_.Enroll({*id, SecretHash(*id, secret)}, *name, *model, now);
    if (!outcome) {
      logStoreError("enroll", outcome.error());
      return unavailable(false);
    }
    // The id is already enrolled under a different secret.
    if (*outcome == EnrollOutcome::kSecretMismatch) return deviceError(403, "forbidden");
    return json(200, OrderedJson{{"enrolled", true}, {"deviceId", *id}});
  }

  // One member list serves heartbeat, invitation and stop, so heartbeat members in an invitation
  // or stop body are accepted and ignored.
  auto body = bodyObject(r.Body, {"pairingMaxAgeSeconds", "deviceId", "sequence", "sessionId",
                                  "localUrl", "ticket", "expiresAt"});
  if (!body) return deviceError(400, "invalid_request");
  auto id = stringMember(*body, "deviceId");
  auto sequence = integerMember(*body, "sequence");
  // sequence must lie in 1..2^53-1; the unsigned cast comes after the < 1 test, so it never sees a
  // negative value.
  if (!id || !validDeviceID(*id) || !sequence || *sequence < 1 ||
      uint64_t(*sequence) > kMaxSequence) {
    return deviceError(400, "invalid_request");
  }
  const DeviceCredential cred{*id, SecretHash(*id, secret)};
  // Handed to the store so that it can mint an invitation through this front's random source and
  // clock.
  auto minter = [this] { return mint(); };

  base::Result<ReportResult> result = ReportResult{};
  if (kind == "heartbeat") {
    auto session = stringMember(*body, "sessionId");
    auto url = stringMember(*body, "localUrl");
    auto ticket = stringMember(*body, "ticket");
    auto expires = integerMember(*body, "expiresAt");
    // Defaults to the limit when absent; a present but non-integer value becomes nullopt and fails
    // below.
    auto maxAge = body->contains("pairingMaxAgeSeconds")
                      ? integerMember(*body, "pairingMaxAgeSeconds")
                      : std::optional<int64_t>(kMaxAgeSecondsLimit);
    pairing::PairingSnapshot snapshot;
    // The snapshot is filled only when both members are strings; otherwise the check below already
    // fails on !url or !ticket.
    if (url && ticket) {
      snapshot.LocalURL = *url;
      snapshot.Ticket = *ticket;
    }
    if (!session || !validSessionID(*session) || !url || !ticket ||
        !pairing::validPairingSnapshot(snapshot) || !expires || *expires <= now || !maxAge ||
        *maxAge < 1 || *maxAge > kMaxAgeSecondsLimit) {
      return deviceError(400, "invalid_session");
    }
    // The expiry is clamped: with now=1,000,000, maxAge=60 and expiresAt=2,000,000, the stored
    // expiry is 1,060,000.
    Presence p{*session, *url, *ticket, std::min(*expires, now + *maxAge * 1000)};
    result = store_.Heartbeat(cred, uint64_t(*sequence), p, now, minter);
  } else if (kind == "invitation") {
    auto session = stringMember(*body, "sessionId");
    if (!session || !validSessionID(*session)) return deviceError(400, "invalid_session");
    result = store_.Invite(cred, uint64_t(*sequence), *session, now, minter);
  } else {
    // Stop yields only an outcome, so it is wrapped into a ReportResult with no invitation.
    auto stopped = store_.Stop(cred, uint64_t(*sequence), now);
    if (stopped) {
      result = ReportResult{*stopped, std::nullopt};
    } else {
      result = base::Fail(stopped.error());
    }
  }
  if (!result) {
    logStoreError(kind, result.error());
    return unavailable(false);
  }
  // A credential the store rejects gets 401, and a replayed sequence gets 409.
  if (result->Outcome == ReportOutcome::kUnauthorized) return deviceError(401, "unauthorized");
  if (result->Outcome == ReportOutcome::kReplayed) return deviceError(409, "sequence_replayed");
  // stopped is true only for the stop action.
  OrderedJson reply{{"accepted", true}, {"stopped", kind == "stop"}};
  if (result->Invitation) {
    reply["pairToken"] = result->Invitation->Token;
    reply["shortCode"] = result->Invitation->Code;
    reply["expiresAt"] = result->Invitation->ExpiresAtMs;
  }
  return json(200, reply);
}

HubReply HubFront::browser(const HubRequest& r, std::string_view action) {
  if (action != "redeem" && action != "locate" && action != "forget") {
    return deviceError(404, "not_found");
  }
  if (r.Method != "POST") {
    HubReply reply = browserError(405, "method_not_allowed", "请求方法不受支持。");
    reply.Header.emplace_back("Allow", "POST");
    return reply;
  }
  // Only the hub's own pages call these; a page elsewhere gets no answer it
  // could read, and no side effect either.
  if (!r.Origin.empty() && r.Origin != config_.PublicOrigin) {
    return browserError(403, "cross_origin", "不接受来自其他网站的请求。");
  }
  if (!isJSON(r.ContentType)) {
    return browserError(415, "unsupported_media_type", "请求格式不受支持。");
  }
  // Built once for every rejection of the body's shape below.
  const HubReply invalid = browserError(400, "invalid_request", "请求无效。");
  const int64_t now = nowMs();

  if (action == "redeem") {
    auto body = bodyObject(r.Body, {"code", "pairToken"});
    if (!body) return invalid;
    auto code = stringMember(*body, "code");
    auto token = stringMember(*body, "pairToken");
    // Exactly one of code and pairToken must be present.
    if (code.has_value() == token.has_value()) return invalid;
    const HubReply wrongCode = browserError(
        400, "code_invalid", "连接码无效或已过期。请在电子阅读器上重新显示连接码后再输入。");
    const HubReply wrongToken =
        browserError(400, "pair_token_invalid",
                     "配对链接无效或已过期。请在电子阅读器上重新显示二维码后再扫描。");
    // A malformed value gets the same reply as one the store does not know, so the two cannot be
    // told apart.
    if (code && !validCode(*code)) return wrongCode;
    if (token && !validToken43(*token)) return wrongToken;
    // The new device key is drawn before the store call so that the store gets only its hash; the
    // plain key is returned only on success.
    auto key = NewSecretToken(random_);
    if (!key) return unavailable(true);
    // Code redemption is counted by scope and not by raw address; token redemption takes no
    // client.
    std::string client =
        GuessScope(ClientAddress(r.RemoteAddr, r.ForwardedFor, config_.TrustedProxies));
    auto result = code ? store_.RedeemCode(*code, client, DeviceKeyHash(*key), now)
                       : store_.RedeemToken(TokenHash(*token), DeviceKeyHash(*key), now);
    if (!result) {
      logStoreError("redeem", result.error());
      return unavailable(true);
    }
    switch (result->Outcome) {
      case RedeemResult::Kind::kRedeemed: {
        OrderedJson o{{"deviceKey", *key}};
        o.update(locatedJSON(result->Device));
        return json(200, o);
      }
      case RedeemResult::Kind::kInvalid:
        return code ? wrongCode : wrongToken;
      case RedeemResult::Kind::kClientLimited:
      case RedeemResult::Kind::kTotalLimited: {
        // Rounds up to whole seconds with a minimum of 1: a RetryAtMs 2,500 ms after now gives 3,
        // and a past one gives 1.
        int64_t seconds = std::max<int64_t>(1, (result->RetryAtMs - now + 999) / 1000);
        bool total = result->Outcome == RedeemResult::Kind::kTotalLimited;
        HubReply reply = browserError(
            429, "too_many_attempts",
            total ? fmt::format("当前输入连接码的尝试过多，请在 {} 秒后重试。", seconds)
                  : fmt::format("连接码输错次数过多，请在 {} 秒后重试。", seconds));
        reply.Header.emplace_back("Retry-After", std::to_string(seconds));
        return reply;
      }
    }
    // Reached only for an outcome outside the cases listed above.
    return unavailable(true);
  }

  // locate and forget share one body shape: a single deviceKey.
  auto body = bodyObject(r.Body, {"deviceKey"});
  if (!body) return invalid;
  auto key = stringMember(*body, "deviceKey");
  if (!key || !validToken43(*key)) return invalid;
  if (action == "forget") {
    auto forgotten = store_.Forget(DeviceKeyHash(*key));
    if (!forgotten) {
      logStoreError("forget", forgotten.error());
      return unavailable(true);
    }
    // Returns the store's boolean; both true and false are answered with 200.
    return json(200, OrderedJson{{"forgotten", *forgotten}});
  }
  auto found = store_.Locate(DeviceKeyHash(*key), now);
  if (!found) {
    logStoreError("locate", found.error());
    return unavailable(true);
  }
  if (!*found) {
    return browserError(
        404, "device_unknown",
        "这台设备没有添加到本浏览器或已被移除。请在电子阅读器上显示连接码，重新添加。");
  }
  return json(200, locatedJSON(**found));
}

void HubFront::logStoreError(std::string_view stage, const base::Error& err) const {
  if (log_) log_->Printf("store stage={} outcome=error error={}", stage, base::Quote(err.text()));
}

void HubFront::logRefusal(const HubRequest& r, const HubReply& reply) const {
  if (!log_) return;
  std::string code;
  // Recovers the error code from the reply body it is about to send, so every refusal logs the
  // same code the client sees.
  if (auto body = base::ParseStrictJSON(reply.Body); body && body->is_object()) {
    if (auto e = stringMember(*body, "error")) code = *e;
  }
  log_->Printf("request method={} path={} status={} client={} error={}", base::Quote(r.Method),
               base::Quote(r.Path), reply.Status,
               ClientAddress(r.RemoteAddr, r.ForwardedFor, config_.TrustedProxies), code);
}

net::Handler HubFront::Handler() {
  // Captures this, so the front must outlive the returned handler.
  return [this](net::ResponseWriter& w, net::Request& req) {
    HubRequest r;
    r.Method = req.Method;
    r.Path = req.Path;
    r.Authorization = req.Header.Get("Authorization");
    r.ContentType = req.Header.Get("Content-Type");
    r.Origin = req.Header.Get("Origin");
    r.ForwardedFor = req.Header.Values("X-Forwarded-For");
    r.RemoteAddr = req.RemoteAddr;
    auto send = [&](const HubReply& reply) {
      for (const auto& [name, value] : reply.Header) w.Header().Set(name, value);
      w.WriteHeader(reply.Status);
      if (r.Method != "HEAD") (void)w.Write(reply.Body);  // a failed write: the client is gone
    };
    // Refusals of the body itself end the connection: the rest of it is
    // never read.
    auto refuseBody = [&](int status, std::string_view code) {
      HubReply reply = deviceError(status, code);
      reply.Header.emplace_back("Connection", "close");
      logRefusal(r, reply);
      send(reply);
    };
    // A declared Content-Length over the limit is refused before anything is read; other bodies
    // are measured as they grow below.
    if (req.ContentLength > int64_t(kMaxHubBodyBytes)) return refuseBody(413, "request_too_large");
    std::array<uint8_t, 4096> buf;
    for (;;) {
      auto n = req.ReadBody(buf);
      // A body that broke off or broke the framing (an over-long chunk line,
      // say); a client that went away never reads the answer.
      if (!n) return refuseBody(400, "invalid_request");
      if (*n == 0) break;
      r.Body.append(reinterpret_cast<const char*>(buf.data()), *n);
      // Stops at the first read that pushes the total past the limit, so at most the limit plus
      // one 4096-byte buffer is held.
      if (r.Body.size() > kMaxHubBodyBytes) return refuseBody(413, "request_too_large");
    }
    send(Handle(r));
  };
}

}  // namespace inkrelay::hub
