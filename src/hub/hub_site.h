#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/handler.h"
#include "platform/filesystem.h"

namespace inkrelay::hub {

// The public site's files, built into the hub from src/hub/web (and the
// modules it shares with the receiver's pages); nullopt for another name.
std::optional<std::string_view> HubAsset(std::string_view name);

// What the hub serves besides its API: the site's pages under one strict
// content security policy, and the receiver release catalogue from a
// directory of the operator's ("/receiver-updates/latest.json" and the
// ".zrqu" packages beside it), readable from any origin without credentials,
// since receivers' update pages fetch it from their LAN addresses.
// Thread-safe; fs must outlive it.
class HubSite {
 public:
  // releaseDir empty: no catalogue (404).
  HubSite(platform::FileSystem& fs, std::string releaseDir);

  // Answers GET and HEAD of the site; anything else gets 404 or 405.
  void Serve(net::ResponseWriter& w, net::Request& r) const;

 private:
  void serveRelease(net::ResponseWriter& w, const net::Request& r, const std::string& name) const;

  platform::FileSystem& fs_;
  const std::string releaseDir_;
};

}  // namespace inkrelay::hub
