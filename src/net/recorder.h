#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "net/handler.h"

namespace inkrelay::net {

// A ResponseWriter that keeps the reply in memory, so a handler can be tested
// without a socket. Fields are public for the test to read.
class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& Header() override { return HeaderMap; }
  void WriteHeader(int status) override {
    if (WroteHeader) return;
    WroteHeader = true;
    Status = status;
  }
  base::Error Write(std::string_view bytes) override {
    WriteHeader(200);
    Body.append(bytes);
    return {};
  }

  int Status = 200;  // what a handler that writes nothing answers
  bool WroteHeader = false;
  Headers HeaderMap;
  std::string Body;
};

// A request as the server would hand it to a handler: the target parsed, Host
// "example.com", RemoteAddr "192.0.2.1:1234", the body served from memory
// with ContentLength set to its size. Fails on a malformed target.
base::Result<Request> NewRequest(std::string_view method, std::string_view target,
                                 std::string body = {});

}  // namespace inkrelay::net
