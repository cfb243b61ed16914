#include "hub/hub_options.h"

#include <fmt/format.h>

#include "base/text.h"
#include "net/ip.h"
#include "net/url.h"

namespace inkrelay::hub {

using base::Error;
using base::Fail;

void DefineHubFlags(base::FlagSet& f, HubOptions& o, const std::string& defaultOrigin) {
  f.StringVar(&o.listen, "listen", "127.0.0.1:8380",
              "`address` to serve on, HOST:PORT (a reverse proxy in front usually holds the "
              "public port)");
  f.StringVar(&o.db, "db", "inkrelay-hub.db",
              "SQLite database `file`, or a postgresql:// connection URL for hubs that share one "
              "database");
  f.Int64Var(&o.dbPool, "db-pool", 16, "connections to PostgreSQL per hub process");
  f.StringVar(&o.tlsCert, "tls-cert", "",
              "certificate chain `file` (PEM); with -tls-key the hub serves HTTPS itself");
  f.StringVar(&o.tlsKey, "tls-key", "", "private key `file` (PEM) of -tls-cert");
  f.StringVar(&o.publicOrigin, "public-origin", defaultOrigin,
              "`origin` of the public site, as browsers name it (https://host)");
  f.StringVar(&o.trustedProxy, "trusted-proxy", "",
              "comma-separated IP `addresses` of reverse proxies whose X-Forwarded-For names "
              "the client");
  f.DurationVar(&o.invitationLifetime, "invitation-lifetime", std::chrono::minutes(10),
                "how long a pairing link and its adding code stay valid");
  f.Int64Var(&o.guessesPerClient, "code-guesses-per-client", 10,
             "wrong adding codes one client address (IPv6: one /64) may try per minute");
  f.Int64Var(&o.guessesTotal, "code-guesses-total", 60,
             "wrong adding codes all clients together may try per minute");
  f.Int64Var(&o.guessesPerCode, "code-guesses-per-code", 1000,
             "wrong guesses by anyone after which a live adding code is retired");
}

base::Result<HubSettings> CheckHubOptions(const HubOptions& o) {
  HubSettings s;
  if (!net::SplitHostPort(o.listen)) return Fail(Error::Text("-listen: want HOST:PORT"));
  if (o.db.empty()) return Fail(Error::Text("-db: want a SQLite file path or a postgresql:// URL"));
  if (o.dbPool < 1 || o.dbPool > 64) return Fail(Error::Text("-db-pool: want 1 to 64"));
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    return Fail(Error::Text("-tls-cert and -tls-key: give both for HTTPS, or neither"));
  }
  auto origin = net::ParseHTTPURL(o.publicOrigin);
  if (!origin || !origin->RawQuery.empty() || origin->ForceQuery || !origin->Fragment.empty() ||
      !(origin->Path.empty() || origin->Path == "/")) {
    return Fail(Error::Text("-public-origin: want https://HOST[:PORT]"));
  }
  s.Front.PublicOrigin = origin->Scheme + "://" + origin->Host;
  for (std::string_view part : base::Split(o.trustedProxy, ',')) {
    std::string text(base::TrimSpace(part));
    if (text.empty()) continue;
    auto ip = net::ParseIP(text);
    if (!ip)
      return Fail(
          Error::Text(fmt::format("-trusted-proxy: {} is not an IP address", base::Quote(text))));
    s.Front.TrustedProxies.push_back(*ip);
  }
  if (o.invitationLifetime < std::chrono::minutes(1) ||
      o.invitationLifetime > std::chrono::hours(1)) {
    return Fail(Error::Text("-invitation-lifetime: want 1m to 1h"));
  }
  s.Front.InvitationLifetime =
      std::chrono::duration_cast<std::chrono::milliseconds>(o.invitationLifetime);
  if (o.guessesPerClient < 1 || o.guessesTotal < 1 || o.guessesPerCode < 1) {
    return Fail(Error::Text("-code-guesses-*: want a positive number"));
  }
  s.Limits = {o.guessesPerClient, o.guessesTotal, o.guessesPerCode};
  return s;
}

}  // namespace inkrelay::hub
