#pragma once

#include <chrono>

#include "control/session_record.h"

// Session records for the tests of their file and of the status file.
namespace inkrelay::control::testing {

// A session just started, with nothing staged or published.
inline Session freshSession() {
  using namespace std::chrono;
  const system_clock::time_point start = sys_seconds(seconds(1767225600)) + milliseconds(250);
  Session s;
  s.State = "ready";
  s.Version = 1;
  s.Device = {"device-0123456789ab", "Kobo Libra 2", "Libra 2"};
  s.LocalURL = "http://192.168.0.9:8181";
  s.LoopbackURL = "http://127.0.0.1:8181";
  s.PublicURL =
      "https://books.example/#localUrl=http%3A%2F%2F192.168.0.9%3A8181&ticket=AAECAwQFBgcICQoL";
  s.Ticket = "AAECAwQFBgcICQoL";
  s.StartedAt = start;
  s.ExpiresAt = start + hours(1);
  return s;
}

// A session that keeps receiving, in the middle of an upload, with every
// field set.
inline Session busySession() {
  using namespace std::chrono;
  Session s = freshSession();
  s.KeepReceiving = true;
  s.State = "receiving";
  s.Published = 3;
  s.Pending = 12;
  s.Active = true;
  s.Device = {"device-0123456789ab", "Kobo Clara HD", "Clara HD"};
  s.ExpiresAt = sys_seconds(seconds(1767229200)) + nanoseconds(999999999);
  return s;
}

}  // namespace inkrelay::control::testing
