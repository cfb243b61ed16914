#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace inkrelay::tools {

// How the stand-in answers a name.
struct DNSRule {
  enum Kind {
    kAnswer,    // the addresses of the query's type (A or AAAA); none of it is an empty answer
    kNXDomain,  // the name does not exist
    kServFail,  // the server failed
    kSilent,    // no reply at all, so the client times out
  };
  Kind What = kNXDomain;
  std::vector<std::string> Addresses;  // IPv4 and IPv6 literals
};

// A DNS server on 127.0.0.1 for tests, answering over UDP and TCP on the same
// port by a table of names (case-insensitive, without the final dot); names
// not in the table get the default rule, NXDOMAIN unless changed. Every query
// is counted. Thread-safe.
class LoopbackDNSResponder {
 public:
  // port 0 picks a free port for both protocols. address is another local
  // IPv4 address to listen on, for a test that gives one to the loopback of a
  // network namespace of its own. Aborts the process when it cannot listen.
  explicit LoopbackDNSResponder(uint16_t port = 0, const std::string& address = "127.0.0.1");
  ~LoopbackDNSResponder();
  LoopbackDNSResponder(const LoopbackDNSResponder&) = delete;
  LoopbackDNSResponder& operator=(const LoopbackDNSResponder&) = delete;

  uint16_t Port() const { return port_; }
  void Set(const std::string& name, DNSRule rule);
  void SetDefault(DNSRule rule);
  // "<name> <type>" of every query in arrival order, type "A", "AAAA" or the
  // number; "tcp " in front of those that came over TCP.
  std::vector<std::string> Queries() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace inkrelay::tools
