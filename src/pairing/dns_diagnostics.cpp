/*
 * Logs DNS diagnostics for the public host, but only when the pairing endpoint is https to exactly
 * that host. Probe mode runs four rounds spaced from a fixed start, each logging a hashed summary
 * of the resolver configuration and one lookup per address family. Compare mode runs two rounds
 * within 60 s. Each round looks up through the system resolver, a public resolver and, when the
 * configuration names one, the first name server, then runs a native nslookup.
 * PairingDNSDiagnosticsTask runs one mode as a background task and cancels it when destroyed.
 */
#include "pairing/dns_diagnostics.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <span>

#include <array>

#include "base/text.h"
#include "build_config.h"
#include "net/ip.h"
#include "net/url.h"
#include "pairing/pairing_transport.h"

namespace inkrelay::pairing {

using base::Error;
using base::Fail;
using base::Result;
using namespace std::chrono_literals;

namespace {

// At most this many bytes are read, so a longer file is summarised from its first 8192 bytes.
constexpr size_t kMaxDNSConfigBytes = 8192;
constexpr auto kQueryTimeout = 2s;
constexpr auto kNativeTimeout = 3s;
constexpr size_t kMaxNativeOutput = 2048;

struct Family {
  net::AddressFamily family;
  const char* name;
};
// Every round looks up the families in this order: IPv4, then IPv6, then either.
constexpr Family kFamilies[] = {
    {net::AddressFamily::kIP4, "ip4"},
    {net::AddressFamily::kIP6, "ip6"},
    {net::AddressFamily::kIP, "ip"},
};

// Every name server address of the configuration, in canonical form.
std::vector<std::string> nameservers(std::string_view config) {
  std::vector<std::string> out;
  for (std::string_view line : base::Split(config, '\n')) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 2 || fields[0] != "nameserver") continue;
    if (auto ip = net::ParseIP(std::string(fields[1]))) out.push_back(net::IPString(*ip));
  }
  return out;
}

// The public host when endpoint is https to exactly it, else nothing.
std::optional<std::string> diagnosedHost(std::string_view endpoint, const std::string& publicHost) {
  // The returned name equals publicHost, so any port or path in the endpoint has no effect on it.
  auto url = net::ParseHTTPURL(endpoint);
  if (!url || url->Scheme != "https" || net::Hostname(*url) != publicHost) return std::nullopt;
  return net::Hostname(*url);
}

int64_t elapsedMs(platform::Clock& clock, std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Steady() - since).count();
}

// One lookup bounded by its own time-out: "elapsed_ms=%d count=%d result=%s".
std::string lookupResult(const base::Context& ctx, platform::Clock& clock, const DNSLookup& lookup,
                         net::AddressFamily family, const std::string& host) {
  // Each query has its own 2 s bound under ctx, so one stalled family cannot use up the whole run.
  // cancel releases the child context as soon as the query returns.
  auto bounded = base::Context::WithTimeout(ctx, kQueryTimeout);
  const auto start = clock.Steady();
  auto got = lookup(bounded.ctx, family, host);
  bounded.cancel();
  const int64_t ms = elapsedMs(clock, start);
  if (!got) {
    return fmt::format("elapsed_ms={} count=0 result={}", ms,
                       pairingTransportDiagnostic(got.error()).Code);
  }
  return fmt::format("elapsed_ms={} count={} result=ok", ms, got->size());
}

// Waits on the clock until start + offset; false when the context ends first.
bool waitUntil(const base::Context& ctx, platform::Clock& clock,
               std::chrono::steady_clock::time_point start, std::chrono::nanoseconds offset) {
  // Offsets count from the run's start, not from the previous round, so a slow round shortens the
  // next wait. For example, with a 15 s interval, round 2 waits until start + 30 s.
  auto left = start + offset - clock.Steady();
  if (left <= 0ns) return !ctx.Done();
  return clock.Sleep(ctx, left);
}

DNSLookup resolverLookup(std::shared_ptr<const net::Resolver> resolver) {
  return [resolver = std::move(resolver)](const base::Context& ctx, net::AddressFamily family,
                                          const std::string& host) {
    return resolver->LookupHost(ctx, host, family);
  };
}

DNSLookup systemLookup(const DNSDiagnosticsEnv& env) {
  // No fixed servers are given; the resolver is pointed at ResolvConfPath and told to use the
  // hosts file.
  return resolverLookup(std::make_shared<const net::Resolver>(net::ResolverConfig{
      .Servers = {}, .ResolvConfPath = env.ResolvConfPath, .Port = env.DNSPort,
      .UseHostsFile = true}));
}

}  // namespace

DNSDiagnosticsEnv::DNSDiagnosticsEnv(platform::Clock& clock, platform::ProcessRunner& runner,
                                     platform::FileSystem& files)
    : Clock(clock),
      Runner(runner),
      Files(files),
      PublicHost(buildconfig::kPublicHost),
      PublicResolver(buildconfig::kPublicResolver),
      LookPath(platform::LookPath) {}

Result<std::string> readDNSConfig(platform::FileSystem& fs, const std::string& path) {
  Result<int> fd = fs.Open(path, O_RDONLY, 0);
  if (!fd) return Fail(fd.error());
  platform::UniqueFd file(fs, *fd);  // read only: its close cannot lose anything
  std::string out(kMaxDNSConfigBytes, '\0');
  size_t used = 0;
  // Loops because a read may return fewer bytes than asked; a read of 0 means end of file.
  while (used < out.size()) {
    Result<size_t> n = fs.Read(
        file.get(), std::span(reinterpret_cast<uint8_t*>(out.data()) + used, out.size() - used));
    if (!n) return Fail(Error::Wrap(path, n.error()));
    if (*n == 0) break;
    used += *n;
  }
  out.resize(used);
  return out;
}

std::string dnsConfigSummary(std::string_view config) {
  // Only the first 6 digest bytes (12 hex digits) are logged, with at most 4 name servers, which
  // is enough to see a configuration change between rounds.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(config.data()), config.size(), digest.data());
  std::string hash;
  for (size_t i = 0; i < 6; ++i) hash += fmt::format("{:02x}", digest[i]);
  std::vector<std::string> servers = nameservers(config);
  if (servers.size() > 4) servers.resize(4);
  return fmt::format("config_hash={} nameservers={}", hash, fmt::join(servers, ","));
}

std::string firstDNSAddress(std::string_view config) {
  std::vector<std::string> servers = nameservers(config);
  return servers.empty() ? std::string() : servers.front();
}

std::optional<platform::Command> nativeDNSCommand(const DNSDiagnosticsEnv& env,
                                                  const std::string& host,
                                                  const std::string& server) {
  // nslookup found on the path is preferred; otherwise busybox runs its nslookup applet with the
  // same host and server.
  if (auto path = env.LookPath("nslookup")) {
    platform::Command c;
    c.Path = *path;
    c.Args = {host, server};
    return c;
  }
  if (auto path = env.LookPath("busybox")) {
    platform::Command c;
    c.Path = *path;
    c.Args = {"nslookup", host, server};
    return c;
  }
  return std::nullopt;
}

void runNativeDNS(const base::Context& ctx, const DNSDiagnosticsEnv& env, const std::string& host,
                  const std::string& server, const DNSLog& log) {
  std::optional<platform::Command> command = nativeDNSCommand(env, host, server);
  if (!command) {
    log("dns_compare native unavailable");
    return;
  }
  // Both streams into one capture, as the tool interleaves them, cut at 2 KiB.
  command->MergeStderr = true;
  command->MaxOutputBytes = kMaxNativeOutput;
  command->WaitDelay = 250ms;
  auto bounded = base::Context::WithTimeout(ctx, kNativeTimeout);
  const auto start = env.Clock.Steady();
  platform::ProcessResult result = env.Runner.Run(bounded.ctx, *command);
  // This is checked before cancel, since cancelling also marks the bounded context done. A run
  // stopped by the 3 s limit or by the parent reads as timeout_or_canceled, even if the command
  // also failed.
  const bool ended = bounded.ctx.Done();
  bounded.cancel();
  const int64_t ms = elapsedMs(env.Clock, start);
  const char* outcome = ended ? "timeout_or_canceled" : result.Err ? "command_failed" : "ok";
  std::string output;
  // Control characters other than tab, CR and LF are dropped before the output is quoted.
  for (char c : result.Stdout.substr(0, kMaxNativeOutput)) {
    if (static_cast<unsigned char>(c) >= 32 || c == '\t' || c == '\n' || c == '\r') output += c;
  }
  log(fmt::format("dns_compare native server={} elapsed_ms={} result={} output={}", server, ms,
                  outcome, base::Quote(output)));
}

void runPairingDNSDiagnostic(const base::Context& ctx, const std::string& host, const DNSLog& log,
                             const std::function<Result<std::string>()>& readConfig,
                             const DNSLookup& lookup, std::chrono::nanoseconds interval,
                             platform::Clock& clock) {
  const auto start = clock.Steady();
  log("dns_probe begin rounds=4 query_timeout_ms=2000");
  std::string previous;
  // config_changed compares each summary with the previous round's, so round 0 logs false.
  for (int round = 0; round < 4; ++round) {
    if (round > 0 && !waitUntil(ctx, clock, start, round * interval)) return;
    if (ctx.Done()) return;
    auto config = readConfig();
    const std::string summary = config ? dnsConfigSummary(*config) : "config_unreadable";
    log(fmt::format("dns_probe round={} config_changed={} {}", round,
                    round > 0 && summary != previous, summary));
    previous = summary;
    for (const Family& f : kFamilies) {
      if (ctx.Done()) return;
      log(fmt::format("dns_probe round={} family={} {}", round, f.name,
                      lookupResult(ctx, clock, lookup, f.family, host)));
    }
  }
  log("dns_probe complete");
}

void RunPairingDNSDiagnostic(const base::Context& ctx, std::string_view endpoint,
                             const DNSLog& log, const DNSDiagnosticsEnv& env) {
  auto host = diagnosedHost(endpoint, env.PublicHost);
  if (!host) return;
  runPairingDNSDiagnostic(
      ctx, *host, log, [&] { return readDNSConfig(env.Files, env.ResolvConfPath); }, systemLookup(env), 15s,
      env.Clock);
}

void RunPairingDNSComparison(const base::Context& parent, std::string_view endpoint,
                             const DNSLog& log, const DNSDiagnosticsEnv& env) {
  auto host = diagnosedHost(endpoint, env.PublicHost);
  if (!host) return;
  auto limited = base::Context::WithTimeout(parent, 60s);
  const base::Context& ctx = limited.ctx;
  const auto start = env.Clock.Steady();
  log("dns_compare begin rounds=2 limit_s=60");
  const DNSLookup system = systemLookup(env);
  const DNSLookup publicDNS = resolverLookup(comparisonResolver(env.PublicResolver, false, env.DNSPort));
  for (int round = 0; round < 2; ++round) {
    // Round 0 starts 10 s after the start and round 1 at 30 s, both inside the 60 s limit on ctx.
    if (!waitUntil(ctx, env.Clock, start, round == 0 ? 10s : 30s)) return;
    auto config = readDNSConfig(env.Files, env.ResolvConfPath);
    // An unreadable configuration is logged and then summarised as empty input, which also means
    // no router lookup or router nslookup runs.
    if (!config) log("dns_compare config_unreadable");
    const std::string bytes = config.value_or("");
    const std::string router = firstDNSAddress(bytes);
    log(fmt::format("dns_compare round={} {}", round, dnsConfigSummary(bytes)));
    std::vector<std::pair<const char*, DNSLookup>> modes = {{"system", system},
                                                            {"public", publicDNS}};
    // The router mode is added only when the configuration names a parseable name server.
    if (!router.empty()) {
      modes.emplace_back("router_tcp", resolverLookup(comparisonResolver(router, true, env.DNSPort)));
    }
    for (const auto& [mode, lookup] : modes) {
      for (const Family& f : kFamilies) {
        if (ctx.Done()) return;
        log(fmt::format("dns_compare round={} mode={} family={} {}", round, mode, f.name,
                        lookupResult(ctx, env.Clock, lookup, f.family, *host)));
      }
    }
    if (ctx.Done()) return;
    if (!router.empty()) {
      runNativeDNS(ctx, env, *host, router, log);
      if (ctx.Done()) return;
    }
    runNativeDNS(ctx, env, *host, env.PublicResolver, log);
  }
  log("dns_compare complete");
}

std::unique_ptr<PairingDNSDiagnosticsTask> PairingDNSDiagnosticsTask::Start(
    std::string_view mode, const base::Context& parent, std::string endpoint, DNSLog log,
    DNSDiagnosticsEnv env) {
  // A mode other than on or compare, or an empty endpoint, starts nothing and returns null.
  if ((mode != "on" && mode != "compare") || endpoint.empty()) return nullptr;
  std::unique_ptr<PairingDNSDiagnosticsTask> t(new PairingDNSDiagnosticsTask());
  auto child = base::Context::WithCancel(parent);
  t->cancel_ = child.cancel;
  const bool compare = mode == "compare";
  t->task_ = std::make_unique<base::Task>(
      [ctx = child.ctx, compare, endpoint = std::move(endpoint), log = std::move(log),
       env = std::move(env)] {
        if (compare) {
          RunPairingDNSComparison(ctx, endpoint, log, env);
        } else {
          RunPairingDNSDiagnostic(ctx, endpoint, log, env);
        }
      });
  return t;
}

PairingDNSDiagnosticsTask::~PairingDNSDiagnosticsTask() {
  // Cancel first so a running round stops at its next Done check, then reset the task.
  cancel_();
  task_.reset();
}

}  // namespace inkrelay::pairing
