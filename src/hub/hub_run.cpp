#include "hub/hub_run.h"

#include <chrono>
#include <memory>

#include "base/log.h"
#include "base/task.h"
#include "hub/hub_site.h"
#include "hub/sql.h"
#include "hub/sql_store.h"
#include "net/listener.h"
#include "net/server.h"
#include "net/tls_server.h"

namespace inkrelay::hub {

using namespace std::chrono_literals;

namespace {

// Expired invitations, presence and attempt windows go this often.
constexpr auto kSweepInterval = 1min;
constexpr auto kShutdownBudget = 10s;

net::ServerOptions serverOptions(const base::Logger& log) {
  net::ServerOptions s;
  // Every request is a small JSON body or a page: a client slower than this
  // holds a connection for nothing.
  s.ReadHeaderTimeout = 10s;
  s.ReadTimeout = 10s;
  s.WriteTimeout = 30s;
  s.IdleTimeout = 60s;
  s.MaxHeaderBytes = 8192;
  s.MaxConnections = 64;
  // Devices keep a connection between heartbeats ten seconds apart.
  s.MaxWaitingConnections = 16384;
  s.ErrorLog = [log](std::string_view line) { log.Print(line); };
  return s;
}

}  // namespace

int RunHub(const HubOptions& o, const HubSettings& settings, const HubSeams& seams,
           const base::Context& stop, std::ostream& out, std::ostream& err) {
  auto fail = [&](const base::Error& e) {
    err << "inkrelay-hub: " << e.text() << std::endl;
    return 1;
  };
  auto db = OpenDatabase(o.db, size_t(o.dbPool));
  if (!db) return fail(db.error());
  if (base::Error e = MigrateSchema(**db)) return fail(e);
  std::unique_ptr<Store> store = NewSqlStore(**db, settings.Limits);
  const base::Logger log("hub: ", true, base::StderrSink(), [&seams] { return seams.Clock.Now(); });
  HubFront front(*store, seams.Clock, seams.Random, settings.Front, &log);

  std::unique_ptr<net::TLSFront> tls;
  if (!o.tlsCert.empty()) {
    auto credentials = net::LoadTLSServerCredentials(seams.FS, o.tlsCert, o.tlsKey);
    if (!credentials) return fail(credentials.error());
    tls = std::make_unique<net::TLSFront>(seams.Clock, *credentials);
  }
  auto listener = net::ListenTCP(o.listen);
  if (!listener) return fail(listener.error());
  const std::string url = (tls ? "https://" : "http://") + listener->Address();
  HubSite site(seams.FS, o.releaseDir);
  net::Handler api = front.Handler();
  net::Handler handler = [&api, &site](net::ResponseWriter& w, net::Request& r) {
    if (r.Path.starts_with("/api/")) return api(w, r);
    site.Serve(w, r);
  };
  net::Server server(seams.Clock, handler, serverOptions(log));

  base::Error served;
  base::Task serving(
      [&] { served = server.Serve(std::move(*listener), tls ? tls->Wrap() : net::AcceptWrap()); });
  auto [sweepCtx, stopSweep] = base::Context::WithCancel(stop);
  base::Task sweeping([&, sweepCtx = sweepCtx] {
    while (seams.Clock.Sleep(sweepCtx, kSweepInterval)) {
      auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
          seams.Clock.Now().time_since_epoch());
      if (base::Error e = store->Sweep(now.count()))
        log.Printf("store stage=sweep outcome=error error={}", e.text());
    }
  });
  log.Printf("hub stage=start outcome=ok url={} engine={}", url, (*db)->Engine());
  out << "inkrelay-hub: serving " << url << std::endl;

  // Ends with a stop, or with the listener's failure.
  const bool failed = serving.done.Take(stop) && !stop.Done();
  auto [ctx, cancel] = seams.Clock.WithTimeout(base::Context::Background(), kShutdownBudget);
  base::Error drained = server.Shutdown(ctx);
  if (tls && !drained) drained = tls->Shutdown(ctx);
  cancel();
  serving.Join();
  stopSweep();
  sweeping.Join();
  if (failed) {
    log.Printf("hub stage=serve outcome=error error={}", served.text());
    return 1;
  }
  log.Printf("hub stage=stop outcome={}", drained ? "forced" : "ok");
  return 0;
}

}  // namespace inkrelay::hub
