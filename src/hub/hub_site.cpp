#include "hub/hub_site.h"

#include <fcntl.h>

#include <array>
#include <cstddef>
#include <regex>

namespace inkrelay::hub {

// Defined by the source the build generates from src/hub/web.
struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

std::optional<std::string_view> HubAsset(std::string_view name) {
  for (size_t i = 0; i < kEmbeddedFileCount; ++i) {
    if (kEmbeddedFiles[i].name == name) return kEmbeddedFiles[i].bytes;
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kReleasePrefix = "/receiver-updates/";
// The catalogue is a few hundred bytes; the update page reads at most 8 KiB.
constexpr int64_t kMaxCatalogBytes = 8192;
// A package is at most the receiver's upload limit.
constexpr int64_t kMaxPackageBytes = 33'558'656;

// Scripts, styles, images and requests only from the hub itself; no inline
// code, no framing, no plugins, no form posts elsewhere. The local page is
// opened in a window of its own, which no directive here governs.
constexpr char kPagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

std::string_view contentType(std::string_view name) {
  auto ends = [&](std::string_view s) { return name.ends_with(s); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

void plain(net::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Cache-Control", "no-store");
  net::WriteError(w, status, text);
}

// The embedded file a path names: "/" is the books page, "/pairing/" the
// page the QR link opens; every other file sits at the top.
std::optional<std::string> pageName(const std::string& path) {
  if (path == "/") return "index.html";
  if (path == "/pairing/") return "pairing.html";
  if (path.size() < 2 || path.find('/', 1) != std::string::npos) return std::nullopt;
  std::string name = path.substr(1);
  if (name.ends_with(".html")) return std::nullopt;  // pages only at their own paths
  return name;
}

}  // namespace

HubSite::HubSite(platform::FileSystem& fs, std::string releaseDir)
    : fs_(fs), releaseDir_(std::move(releaseDir)) {}

void HubSite::Serve(net::ResponseWriter& w, net::Request& r) const {
  if (r.Method != "GET" && r.Method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    return plain(w, 405, "method not allowed");
  }
  if (r.Path.starts_with(kReleasePrefix)) {
    return serveRelease(w, r, r.Path.substr(kReleasePrefix.size()));
  }
  if (r.Path == "/pairing") {
    // The fragment with the pairing token stays with the browser through this.
    w.Header().Set("Location", "/pairing/");
    return plain(w, 308, "see /pairing/");
  }
  auto name = pageName(r.Path);
  auto bytes = name ? HubAsset(*name) : std::nullopt;
  if (!bytes) return plain(w, 404, "not found");
  auto& h = w.Header();
  h.Set("Content-Type", contentType(*name));
  h.Set("Content-Length", std::to_string(bytes->size()));
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  // Pages change with each release of the hub; a stale module beside a new
  // page breaks it, so every file is checked again.
  h.Set("Cache-Control", "no-cache");
  if (name->ends_with(".html")) {
    h.Set("Content-Security-Policy", kPagePolicy);
    h.Set("X-Frame-Options", "DENY");
  }
  w.WriteHeader(200);
  if (r.Method == "GET") (void)w.Write(*bytes);  // a failed write: the client is gone
}

void HubSite::serveRelease(net::ResponseWriter& w, const net::Request& r,
                           const std::string& name) const {
  static const std::regex package("^[A-Za-z0-9._-]+\\.zrqu$");
  const bool catalog = name == "latest.json";
  if (releaseDir_.empty() || (!catalog && !std::regex_match(name, package))) {
    return plain(w, 404, "not found");
  }
  auto fd = fs_.Open(releaseDir_ + "/" + name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (!fd) return plain(w, 404, "not found");
  struct Closer {
    platform::FileSystem& fs;
    int fd;
    ~Closer() { (void)fs.Close(fd); }  // read-only: nothing to lose
  } closer{fs_, *fd};
  auto info = fs_.Fstat(*fd);
  const int64_t limit = catalog ? kMaxCatalogBytes : kMaxPackageBytes;
  if (!info || !info->IsRegular() || info->size > limit) return plain(w, 404, "not found");
  auto& h = w.Header();
  h.Set("Content-Type", catalog ? "application/json" : "application/octet-stream");
  h.Set("Content-Length", std::to_string(info->size));
  h.Set("X-Content-Type-Options", "nosniff");
  // Read by receivers' update pages on their LAN addresses, without
  // credentials: any origin may read, and nothing more is allowed.
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Cache-Control", catalog ? "no-cache" : "public, max-age=3600");
  w.WriteHeader(200);
  if (r.Method != "GET") return;
  std::array<uint8_t, 65536> buf;
  int64_t left = info->size;
  while (left > 0) {
    auto n = fs_.Read(*fd, buf);
    if (!n || *n == 0) return;  // the reply ends short; the client sees the length unmet
    if (w.Write(std::string_view(reinterpret_cast<const char*>(buf.data()), *n))) return;
    left -= int64_t(*n);
  }
}

}  // namespace inkrelay::hub
