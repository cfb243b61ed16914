// fake_dns: the loopback DNS responder as a program.
//
//   fake_dns [--port N] [--default RULE] NAME=RULE ...
//
// RULE is "answer:ADDR[,ADDR...]", "nxdomain", "servfail" or "silent"; names
// without a rule get the default (nxdomain). Prints "127.0.0.1:PORT" on the
// first line of standard output and answers over UDP and TCP until SIGINT or
// SIGTERM.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "dns_responder/dns_responder.h"

namespace {

using inkrelay::tools::DNSRule;

std::optional<DNSRule> parseRule(const std::string& text) {
  if (text == "nxdomain") return DNSRule{DNSRule::kNXDomain, {}};
  if (text == "servfail") return DNSRule{DNSRule::kServFail, {}};
  if (text == "silent") return DNSRule{DNSRule::kSilent, {}};
  if (!text.starts_with("answer:")) return std::nullopt;
  DNSRule rule{DNSRule::kAnswer, {}};
  std::stringstream list(text.substr(7));
  for (std::string addr; std::getline(list, addr, ',');) rule.Addresses.push_back(addr);
  return rule;
}

int usage() {
  std::cerr << "usage: fake_dns [--port N] [--default RULE] NAME=RULE ...\n"
               "RULE: answer:ADDR[,ADDR...] | nxdomain | servfail | silent\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  std::optional<DNSRule> fallback;
  std::vector<std::pair<std::string, DNSRule>> rules;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--default" && i + 1 < argc) {
      fallback = parseRule(argv[++i]);
      if (!fallback) return usage();
    } else if (auto eq = arg.find('='); eq != std::string::npos) {
      auto rule = parseRule(arg.substr(eq + 1));
      if (!rule) return usage();
      rules.emplace_back(arg.substr(0, eq), *rule);
    } else {
      return usage();
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  inkrelay::tools::LoopbackDNSResponder dns(port);
  if (fallback) dns.SetDefault(*fallback);
  for (const auto& [name, rule] : rules) dns.Set(name, rule);
  std::cout << "127.0.0.1:" << dns.Port() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
