#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/task.h"
#include "net/dns.h"
#include "platform/clock.h"
#include "platform/device_paths.h"
#include "platform/filesystem.h"
#include "platform/process.h"

namespace inkrelay::pairing {

// Takes one log line per call.
using DNSLog = std::function<void(std::string_view line)>;
// Looks host up for one address family.
using DNSLookup = std::function<base::Result<std::vector<std::string>>(
    const base::Context& ctx, net::AddressFamily family, const std::string& host)>;

// What the DNS diagnostics reach outside the process. The defaults are the
// device's: its resolver configuration, port 53, the build's public host and public
// resolver, the lookup tools on PATH. Tests point them at stand-ins.
struct DNSDiagnosticsEnv {
  DNSDiagnosticsEnv(platform::Clock& clock, platform::ProcessRunner& runner,
                    platform::FileSystem& files);

  platform::Clock& Clock;  // waits between rounds and elapsed times
  platform::ProcessRunner& Runner;
  platform::FileSystem& Files;
  std::string ResolvConfPath = platform::DevicePaths::Device().ResolverConfig;
  // The port of every name server asked (the system's, the public resolver,
  // the router).
  uint16_t DNSPort = 53;
  std::string PublicHost;
  std::string PublicResolver;
  // Finds a lookup tool by name, platform::LookPath by default.
  std::function<base::Result<std::string>(const std::string& name)> LookPath;
};

// The first 8,192 bytes of the resolver configuration, or the error of
// opening or reading it.
base::Result<std::string> readDNSConfig(platform::FileSystem& fs, const std::string& path);
// "config_hash=<12 hex digits of SHA-256> nameservers=<up to four, by commas>".
std::string dnsConfigSummary(std::string_view config);
// The first name server of the configuration, or "".
std::string firstDNSAddress(std::string_view config);
// The lookup tool and its arguments: "nslookup host server", else "busybox
// nslookup host server", else nothing.
std::optional<platform::Command> nativeDNSCommand(const DNSDiagnosticsEnv& env,
                                                  const std::string& host,
                                                  const std::string& server);
// Runs the lookup tool once (3 s at most) and logs
// "dns_compare native server=%s elapsed_ms=%d result=%s output=%q", or
// "dns_compare native unavailable" without a tool.
void runNativeDNS(const base::Context& ctx, const DNSDiagnosticsEnv& env, const std::string& host,
                  const std::string& server, const DNSLog& log);

// The probe's body: four rounds, interval apart on the env's clock, each
// logging the configuration summary and one lookup per address family.
void runPairingDNSDiagnostic(const base::Context& ctx, const std::string& host, const DNSLog& log,
                             const std::function<base::Result<std::string>()>& readConfig,
                             const DNSLookup& lookup, std::chrono::nanoseconds interval,
                             platform::Clock& clock);

// The probe: lookups of the public host through the system resolver at 0, 15,
// 30 and 45 s. Does nothing unless endpoint is https to exactly the public host.
void RunPairingDNSDiagnostic(const base::Context& ctx, std::string_view endpoint,
                             const DNSLog& log, const DNSDiagnosticsEnv& env);
// The comparison: at 10 and 30 s (60 s at most), the system resolver, the
// public resolver and the router over TCP side by side, then the lookup tool
// against the router and the public resolver. Same endpoint rule.
void RunPairingDNSComparison(const base::Context& ctx, std::string_view endpoint,
                             const DNSLog& log, const DNSDiagnosticsEnv& env);

// The receiver's optional DNS diagnostics task, chosen by the build's
// diagnostics mode: "on" runs the probe, "compare" the comparison, anything
// else nothing. Runs under a child of parent; destruction cancels it and waits.
class PairingDNSDiagnosticsTask {
 public:
  // Null when the mode selects nothing or the endpoint is empty.
  static std::unique_ptr<PairingDNSDiagnosticsTask> Start(std::string_view mode,
                                                          const base::Context& parent,
                                                          std::string endpoint, DNSLog log,
                                                          DNSDiagnosticsEnv env);
  ~PairingDNSDiagnosticsTask();
  // Raised when the routine has returned.
  base::Signal& Done() { return task_->done; }

 private:
  PairingDNSDiagnosticsTask() = default;
  std::function<void()> cancel_;
  std::unique_ptr<base::Task> task_;
};

}  // namespace inkrelay::pairing
