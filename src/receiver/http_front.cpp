// The LAN router: device-control routes, origin policy, CORS, health, status,
// the pairing page and image, and the browser client's files.

#include "receiver/http_front.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "net/handler.h"
#include "net/ip.h"
#include "net/url.h"
#include "platform/clock.h"
#include "receiver/assets.h"
#include "receiver/server.h"

namespace inkrelay::receiver {

using base::Error;
using base::Json;

namespace {

// Policy for the embedded pages, scripts and style sheet: everything from the receiver itself,
// with data: images also allowed.
constexpr char kAssetPolicy[] =
    "default-src 'self'; connect-src 'self'; img-src 'self' data:; script-src 'self'; style-src "
    "'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
// The pairing page loads only its image from the receiver and its inline style block, which is why
// inline styles are allowed and nothing else is.
constexpr char kPairingPagePolicy[] =
    "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; base-uri 'none'; form-action "
    "'none'";

// Content types by suffix. Every file of web/ with one of these suffixes is
// served; scripts and the style sheet under their own names, the two pages
// at their routes below.
struct AssetType {
  std::string_view suffix;
  std::string_view contentType;
};
// Searched in order, and the first matching suffix wins.
constexpr AssetType kAssetTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
};

// The pages, at paths of their own.
struct PageRoute {
  std::string_view path;
  std::string_view asset;
};
// Each page is served only at its path here, never under its file name.
constexpr PageRoute kPageRoutes[] = {
    {"/", "index.html"},
    {"/receiver-update", "receiver-update.html"},
};

// nullptr for any other suffix, and such a file is never served.
const AssetType* assetTypeOf(std::string_view name) {
  for (const auto& t : kAssetTypes) {
    if (name.ends_with(t.suffix)) return &t;
  }
  return nullptr;
}

// A static page with no script; its image is /pair.png, which pairingReply serves under the same
// address check as the page.
constexpr char kPairingPage[] = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>手机扫码传书</title>
<style>
body{margin:0;background:#fff;color:#111;font-family:sans-serif;text-align:center}
main{max-width:720px;margin:0 auto;padding:32px 16px;display:flex;flex-direction:column;align-items:center}
h1{font-size:42px;margin:0 0 20px}
p{font-size:25px;margin:0 0 20px}
img{width:430px;max-width:80%;border:12px solid #fff;margin:0 0 20px}
.hint{font-size:21px;color:#777}
</style>
</head>
<body>
<main>
<h1>手机扫码传书</h1>
<p>请让手机和 Kobo 连接同一个 Wi-Fi</p>
<img src="/pair.png" alt="本次传书二维码">
<p class="hint">连续 1 小时没有操作后自动关闭<br>传输过程中不会关闭，文件只在局域网内直传</p>
</main>
</body>
</html>
)";

// Replaces the value of the first header whose name matches exactly (case-sensitive), or appends a
// new one, so names set through here appear once.
void setHeader(Headers& headers, std::string_view name, std::string_view value) {
  for (auto& [n, v] : headers) {
    if (n == name) {
      v = std::string(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

// CORS headers go in first, so the fixed headers that follow override any CORS entry of the same
// name. The body is compact JSON followed by a newline.
template <typename J>
Reply jsonReplyOf(int status, const J& value, const CorsHeaders& cors) {
  Reply reply;
  reply.Status = status;
  writeHeaders(reply.Header, cors);
  setHeader(reply.Header, "Cache-Control", "no-store");
  setHeader(reply.Header, "Content-Type", "application/json; charset=utf-8");
  setHeader(reply.Header, "X-Content-Type-Options", "nosniff");
  reply.Body = base::CompactJSON(value) + "\n";
  return reply;
}

bool isLoopback(const net::IP& ip) {
  static constexpr net::IP kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // For an IPv4 address in the 16-byte form the first octet is at index 12, so any 127.x.x.x
  // counts; IPv6 counts only as ::1.
  return (net::IsIPv4(ip) && ip[12] == 127) || ip == kV6Loopback;
}

}  // namespace

// The first exact-name match, or an empty string when the header is absent.
std::string Reply::Get(std::string_view name) const {
  for (const auto& [n, v] : Header) {
    if (n == name) return v;
  }
  return {};
}

// SessionComplete, and any value not listed, falls through to the SessionComplete handler.
const FeatureHandler& FeatureRoutes::For(Feature f) const {
  switch (f) {
    case Feature::DrawQRCode:
      return DrawQRCode;
    case Feature::DeviceStop:
      return DeviceStop;
    case Feature::ConnectionDisplay:
      return ConnectionDisplay;
    case Feature::ReceiverUpdate:
      return ReceiverUpdate;
    case Feature::Upload:
      return Upload;
    case Feature::SessionComplete:
      break;
  }
  return SessionComplete;
}

Reply notFoundReply() {
  Reply reply;
  reply.Status = 404;
  reply.Header = {{"Content-Type", "text/plain; charset=utf-8"},
                  {"X-Content-Type-Options", "nosniff"}};
  reply.Body = "Not found\n";
  return reply;
}

Reply jsonReply(int status, const base::Json& value, const CorsHeaders& cors) {
  return jsonReplyOf(status, value, cors);
}

Reply jsonReply(int status, const base::OrderedJson& value, const CorsHeaders& cors) {
  return jsonReplyOf(status, value, cors);
}

// An API error keeps its status, code and message. Any other error becomes a 500 internal_error
// with a fixed message, so its text is not sent.
Reply apiErrorReply(const Error& err, const CorsHeaders& cors) {
  base::OrderedJson body = base::OrderedJson::object();
  if (const base::ApiError* api = err.AsApi()) {
    body["error"] = api->Code;
    body["message"] = api->Message;
    return jsonReply(api->Status, body, cors);
  }
  body["error"] = "internal_error";
  body["message"] = "Kobo 接收端发生内部错误";
  return jsonReply(500, body, cors);
}

void writeHeaders(Headers& headers, const CorsHeaders& cors) {
  for (const auto& [name, value] : cors) setHeader(headers, name, value);
}

CorsHeaders corsHeadersFor(const RequestView& r, bool originAllowed) {
  // No CORS headers without an Origin, or for an origin that is not allowed. Otherwise the
  // request's own origin is echoed, with Vary: Origin.
  if (r.Origin.empty() || !originAllowed) return {};
  CorsHeaders cors = {
      {"Access-Control-Allow-Headers", "content-type"},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Access-Control-Max-Age", "600"},
      {"Vary", "Origin"},
      {"Access-Control-Allow-Origin", r.Origin},
  };
  // A public page reaching a device on the private network asks for this.
  if (r.RequestPrivateNetwork == "true")
    cors.emplace_back("Access-Control-Allow-Private-Network", "true");
  return cors;
}

// An empty presented ticket never matches, even against an empty ticket. The comparison takes
// constant time.
bool ticketMatches(std::string_view presented, std::string_view ticket) {
  return !presented.empty() && base::ConstantTimeEqual(presented, ticket);
}

std::string assetSecurityPolicy(std::string_view name) {
  // Only the receiver-update page may also connect to the public origin fixed at build time.
  if (name != "receiver-update.html") return kAssetPolicy;
  return "default-src 'self'; connect-src 'self' " + DefaultPublicOrigin() +
         "; img-src 'self' data:; script-src 'self'; style-src 'self'; base-uri 'none'; "
         "form-action 'self'; "
         "frame-ancestors 'none'";
}

// Page routes are checked first. Otherwise the path must be a single segment naming an embedded,
// non-HTML file with a known suffix: /app.js gives app.js, while /index.html and /a/b.js give
// nothing.
std::optional<std::string> AssetForPath(std::string_view path) {
  for (const auto& route : kPageRoutes) {
    if (route.path == path) return std::string(route.asset);
  }
  if (!path.starts_with('/')) return std::nullopt;
  std::string_view name = path.substr(1);
  // A module or the style sheet, by its own name; pages only at their routes.
  if (name.empty() || name.find('/') != std::string_view::npos || name.ends_with(".html"))
    return std::nullopt;
  if (assetTypeOf(name) == nullptr || !EmbeddedAsset(name)) return std::nullopt;
  return std::string(name);
}

// Both checks repeat AssetForPath's, so a name that was not routed still gets a 404.
Reply assetReply(std::string_view name) {
  const AssetType* type = assetTypeOf(name);
  if (type == nullptr) return notFoundReply();
  auto bytes = EmbeddedAsset(name);
  if (!bytes) return notFoundReply();
  Reply reply;
  reply.Header = {
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy", assetSecurityPolicy(name)},
      {"Content-Type", std::string(type->contentType)},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
  };
  reply.Body = std::string(*bytes);
  return reply;
}

Reply pairingPageReply() {
  Reply reply;
  reply.Header = {
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy", kPairingPagePolicy},
      {"Content-Type", "text/html; charset=utf-8"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
  };
  reply.Body = kPairingPage;
  return reply;
}

// The PNG bytes the server holds are sent as they are.
Reply pairingImageReply(const std::string& png) {
  Reply reply;
  reply.Header = {
      {"Cache-Control", "no-store"},
      {"Content-Type", "image/png"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
  };
  reply.Body = png;
  return reply;
}

Answer Server::Route(const RequestView& r) {
  // Device-control paths are dispatched before any origin check, for every method. Their LAN
  // handlers then refuse them with device_local_only.
  if (r.Path == "/api/device/draw-qr") return FeatureCall{Feature::DrawQRCode, {}};
  if (r.Path == "/api/device/stop") return FeatureCall{Feature::DeviceStop, {}};
  if (r.Path == "/api/device/adding-code") return FeatureCall{Feature::ConnectionDisplay, {}};

  bool allowed = allowedOrigins_.contains(r.Origin);
  // An Origin that is not allowed is refused outright. A request with no Origin goes on, with no
  // CORS headers.
  if (!r.Origin.empty() && !allowed) {
    return apiErrorReply(Error::Api(403, "origin_not_allowed", "当前网页来源没有传书权限"), {});
  }
  CorsHeaders cors = corsHeadersFor(r, allowed);

  // Any OPTIONS request, on any path, is treated as a preflight and answered 204 with the CORS
  // headers.
  if (r.Method == "OPTIONS") {
    Reply reply;
    reply.Status = 204;
    writeHeaders(reply.Header, cors);
    setHeader(reply.Header, "Cache-Control", "no-store");
    return reply;
  }
  const bool get = r.Method == "GET";
  const bool post = r.Method == "POST";
  if (get && r.Path == "/health") {
    return jsonReply(200, Json{{"ok", true}, {"service", "inkrelay-receiver"}}, cors);
  }
  if (get && r.Path == "/api/status") return statusReply(r, cors);
  // Every method under this prefix goes to the update feature, which sorts out its own routes.
  if (r.Path.starts_with("/api/receiver-update")) return FeatureCall{Feature::ReceiverUpdate, cors};
  if (post && r.Path == "/api/upload") return FeatureCall{Feature::Upload, cors};
  if (post && r.Path == "/api/session/complete") return FeatureCall{Feature::SessionComplete, cors};
  if (get && r.Path == "/pair") return pairingReply(r, false);
  if (get && r.Path == "/pair.png") return pairingReply(r, true);
  // Assets are served only to GET requests; anything unmatched ends in 404.
  if (get) {
    if (auto asset = AssetForPath(r.Path)) return assetReply(*asset);
  }
  return notFoundReply();
}

Error ticketRefusal() { return Error::Api(401, "invalid_ticket", "连接票据无效或已经过期"); }

Reply Server::statusReply(const RequestView& r, const CorsHeaders& cors) {
  // The ticket comes from the query string; an invalid one gets a 401 invalid_ticket.
  if (!ticketValid(net::ParseQuery(r.RawQuery).Get("ticket"))) {
    return apiErrorReply(ticketRefusal(), cors);
  }
  Expiry expiry = ExpiryState();
  DeviceInfo device = SessionSnapshot().Device;

  Json capabilities = Json::array({"book-upload/v1", "confirmed-publication/v1"});
  // Capabilities depend on the configuration: continuous batches only with KeepReceiving, updates
  // only when they are enabled.
  if (config_.KeepReceiving) capabilities.push_back("continuous-batches/v1");
  if (updatesEnabled()) capabilities.push_back("receiver-update/v1");

  Json status = Json::object();
  status["acceptedExtensions"] = Json::array();
  for (auto ext : kAcceptedExtensions) status["acceptedExtensions"].push_back(ext);
  status["active"] = expiry.Active;
  status["capabilities"] = std::move(capabilities);
  status["device"] = Json{{"id", device.ID}, {"model", device.Model}, {"name", device.Name}};
  status["expiresAt"] = base::FormatRFC3339(expiry.ExpiresAt);
  status["maxBytes"] = config_.MaxBytes;
  status["protocol"] = "zrq-receiver-api/v1";
  // remainingBytes is left out when the upload directory's file system cannot be queried.
  if (auto st = env_.FS->Statfs(config_.UploadDirectory)) {
    status["remainingBytes"] = st->AvailableBytes();
  }
  status["version"] = config_.ReceiverVersion;
  return jsonReply(200, status, cors);
}

// The remote address must split into host and port and parse as an IP. Loopback is always
// accepted; otherwise the address must equal the advertised pairing address.
bool Server::isPairingRequest(std::string_view remoteAddr) {
  auto hostPort = net::SplitHostPort(remoteAddr);
  if (!hostPort) return false;
  auto ip = net::ParseIP(hostPort->first);
  if (!ip) return false;
  if (isLoopback(*ip)) return true;
  return pairingIP_ && *pairingIP_ == *ip;
}

Reply Server::pairingReply(const RequestView& r, bool image) {
  bool allowed = isPairingRequest(r.RemoteAddr);
  config_.Logger->Printf("pairing request path={} remote={} allowed={}",
                         image ? "/pair.png" : "/pair", r.RemoteAddr, allowed ? "true" : "false");
  // A refused request gets the same 404 as an unknown path.
  if (!allowed) return notFoundReply();
  return image ? pairingImageReply(pairPNG_) : pairingPageReply();
}

void Server::ServeHTTP(net::ResponseWriter& w, net::Request& r) {
  RequestView view;
  view.Method = r.Method;
  view.Path = r.Path;
  view.RawQuery = r.RawQuery;
  view.Origin = r.Header.Get("Origin");
  view.RequestPrivateNetwork = r.Header.Get("Access-Control-Request-Private-Network");
  view.RemoteAddr = r.RemoteAddr;
  Answer answer = Route(view);
  // A ready reply is written directly; a feature call goes to its handler along with the CORS
  // headers Route computed.
  if (const auto* reply = std::get_if<Reply>(&answer)) {
    writeReply(w, *reply);
    return;
  }
  const auto& call = std::get<FeatureCall>(answer);
  const FeatureHandler& handler = features_.For(call.Which);
  // A feature with no handler set answers 404.
  if (!handler) {
    writeReply(w, notFoundReply());
    return;
  }
  handler(w, r, call.Cors);
}

void writeReply(net::ResponseWriter& w, const Reply& reply) {
  net::Headers& header = w.Header();
  // Headers must be set before WriteHeader sends the status; an empty body skips the write.
  for (const auto& [name, value] : reply.Header) header.Set(name, value);
  w.WriteHeader(reply.Status);
  if (!reply.Body.empty()) (void)w.Write(reply.Body);  // The peer may be gone; nothing to do then.
}

void sendJSON(net::ResponseWriter& w, int status, const base::Json& value,
              const CorsHeaders& cors) {
  writeReply(w, jsonReply(status, value, cors));
}

void sendJSON(net::ResponseWriter& w, int status, const base::OrderedJson& value,
              const CorsHeaders& cors) {
  writeReply(w, jsonReply(status, value, cors));
}

void sendAPIError(net::ResponseWriter& w, const Error& err, const CorsHeaders& cors) {
  writeReply(w, apiErrorReply(err, cors));
}

}  // namespace inkrelay::receiver
