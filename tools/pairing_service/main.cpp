// fake_pairing_service: the pairing service stand-in as a program, for trying
// the receiver by hand against loopback.
//
//   fake_pairing_service [--port N] [--ca-out FILE] [--script FILE] [--record FILE]
//
// Prints its URL ("https://127.0.0.1:PORT") on the first line of standard
// output and serves until SIGINT or SIGTERM. --ca-out writes the CA to trust
// (point SSL_CERT_FILE at it); --script reads {"heartbeat": [{"status": 503,
// "body": "{}", "delay_ms": 0, "close": false}, ...], ...} as queued answers;
// --record appends every request as one JSON line (method, target, headers,
// body).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "pairing_service/pairing_service.h"

namespace {

int usage() {
  std::cerr << "usage: fake_pairing_service [--port N] [--ca-out FILE] [--script FILE] [--record FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using inkrelay::tools::FakePairingService;
  using inkrelay::tools::Reply;
  std::string caOut, script, record;
  FakePairingService::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--port") {
      options.Port = static_cast<uint16_t>(std::atoi(value.c_str()));
    } else if (arg == "--ca-out") {
      caOut = value;
    } else if (arg == "--script") {
      script = value;
    } else if (arg == "--record") {
      record = value;
    } else {
      return usage();
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  FakePairingService service(options);
  if (!caOut.empty()) std::ofstream(caOut) << service.CACertPEM();
  if (!script.empty()) {
    std::ifstream in(script);
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object()) {
      std::cerr << "fake_pairing_service: " << script << ": not a JSON object\n";
      return 2;
    }
    for (const auto& [route, replies] : doc.items()) {
      for (const auto& r : replies) {
        service.Script(route, Reply{.Status = r.value("status", 200),
                                    .Body = r.value("body", std::string("{}")),
                                    .Delay = std::chrono::milliseconds(r.value("delay_ms", 0)),
                                    .Close = r.value("close", false)});
      }
    }
  }
  std::cout << service.URL() << std::endl;

  // Appends what arrived since the last look, until a signal comes.
  size_t written = 0;
  for (;;) {
    timespec poll{0, 100'000'000};
    const bool stop = sigtimedwait(&set, nullptr, &poll) > 0;
    auto requests = service.Requests();
    if (!record.empty() && requests.size() > written) {
      std::ofstream out(record, std::ios::app);
      for (; written < requests.size(); ++written) {
        const auto& r = requests[written];
        nlohmann::ordered_json line;
        line["method"] = r.Method;
        line["target"] = r.Target;
        line["headers"] = nlohmann::ordered_json::array();
        for (const auto& [k, v] : r.Headers) line["headers"].push_back({k, v});
        line["body"] = r.Body;
        out << line.dump() << "\n";
      }
    }
    if (stop) return 0;
  }
}
