#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace inkrelay::net {
struct Request;
class ResponseWriter;
class Server;
}  // namespace inkrelay::net

namespace inkrelay::receiver {

class Server;

// Header name/value pairs in canonical form, in the order they are written.
using Headers = std::vector<std::pair<std::string, std::string>>;
// The CORS headers for one request; empty when it carries no allowed Origin.
using CorsHeaders = Headers;

// What the router looks at in a request.
struct RequestView {
  std::string Method;
  std::string Path;  // decoded
  std::string RawQuery;
  std::string Origin;                 // empty when absent
  std::string RequestPrivateNetwork;  // "Access-Control-Request-Private-Network"
  std::string RemoteAddr;             // "host:port"
};

// A complete answer: status, headers and body.
struct Reply {
  int Status = 200;
  Headers Header;
  std::string Body;

  // The value of a header, or empty.
  std::string Get(std::string_view name) const;
};

// Routes whose answers other features of the receiver give.
enum class Feature {
  DrawQRCode,
  DeviceStop,
  ConnectionDisplay,
  ReceiverUpdate,
  Upload,
  SessionComplete
};
struct FeatureCall {
  Feature Which;
  CorsHeaders Cors;
};
using Answer = std::variant<Reply, FeatureCall>;

// Handlers of the feature routes. Each feature installs its own while Start
// builds the server, before serving begins (they are read without locking); a
// route whose handler is unset does not exist in this build and answers 404.
using FeatureHandler =
    std::function<void(net::ResponseWriter& w, net::Request& r, const CorsHeaders& cors)>;
struct FeatureRoutes {
  FeatureHandler DrawQRCode;
  FeatureHandler DeviceStop;
  FeatureHandler ConnectionDisplay;
  FeatureHandler ReceiverUpdate;
  FeatureHandler Upload;
  FeatureHandler SessionComplete;
  // Installed with ReceiverUpdate: whether the update manager's policy lets
  // packages in (a key and the current bootstrap generation).
  std::function<bool()> UpdatePolicyReady;

  const FeatureHandler& For(Feature f) const;
};

// The suffixes of the books the receiver accepts, as the status query lists them.
inline constexpr std::string_view kAcceptedExtensions[] = {".epub", ".txt", ".cbz"};

// The refusal of a missing, wrong or expired ticket: 401 "invalid_ticket".
base::Error ticketRefusal();

// The plain-text 404 reply.
Reply notFoundReply();
// A JSON reply: the CORS set, the no-store, JSON and nosniff headers, the
// status and the compact JSON text with a newline.
Reply jsonReply(int status, const base::Json& value, const CorsHeaders& cors);
Reply jsonReply(int status, const base::OrderedJson& value, const CorsHeaders& cors);
// An API error body for err: its status, code and message when it is or wraps
// an API error, otherwise 500 "internal_error" without the error's text.
Reply apiErrorReply(const base::Error& err, const CorsHeaders& cors);

// Copies the set into headers, replacing earlier values of the same names.
void writeHeaders(Headers& headers, const CorsHeaders& cors);
// Writes a reply; write errors are ignored (the peer has gone).
void writeReply(net::ResponseWriter& w, const Reply& reply);
void sendJSON(net::ResponseWriter& w, int status, const base::Json& value, const CorsHeaders& cors);
void sendJSON(net::ResponseWriter& w, int status, const base::OrderedJson& value,
              const CorsHeaders& cors);
void sendAPIError(net::ResponseWriter& w, const base::Error& err, const CorsHeaders& cors);

// The CORS set for a request given the allowed origins (see corsHeaders).
CorsHeaders corsHeadersFor(const RequestView& r, bool originAllowed);

// Compares a presented ticket with the session's in time independent of where
// they differ; different lengths and an empty text never match.
bool ticketMatches(std::string_view presented, std::string_view ticket);

// The Content-Security-Policy of an asset: the update page may also reach the
// public site; every other page only its own origin.
std::string assetSecurityPolicy(std::string_view name);
// An asset reply: the embedded file with its content type and security
// headers, or the 404 reply for a name outside the servable set.
Reply assetReply(std::string_view name);
// The embedded asset a GET path serves: "/" and "/receiver-update" the two
// pages, "/<name>" a module or the style sheet; nullopt for anything else.
std::optional<std::string> AssetForPath(std::string_view path);
// The fixed pairing page.
Reply pairingPageReply();
// The pairing image reply.
Reply pairingImageReply(const std::string& png);

}  // namespace inkrelay::receiver
