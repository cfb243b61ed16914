#include "net/handler.h"

namespace inkrelay::net {

void WriteError(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // A failed write only means the client has gone; nothing is left to tell it.
  (void)w.Write(text);
  (void)w.Write("\n");
}

}  // namespace inkrelay::net
