/*
 * Carries one QR drawing request from the command that lays out the connection screen to the
 * running receiver. ScheduleConnectionQRCode checks the image name and geometry, sends them as
 * query parameters through the given control call, and accepts only a boolean true "scheduled"
 * reply. On the receiver, handleDrawQRCode checks authorization, the name, the layout and the
 * image file in turn. It then hands the drawing to the managed display through the schedule gate.
 * Both sides use the same name rule and geometry JSON, so what one sends the other parses.
 */
#include "display/draw_request.h"

#include "base/paths.h"
#include "net/url.h"

namespace inkrelay::display {

using base::Context;
using base::Error;
using base::OrderedJson;

namespace {

// A geometry is four small integers; anything longer is not one.
constexpr size_t kLayoutLimit = 256;
// A QR image of the largest size is far below this.
constexpr int64_t kImageLimit = 524288;

ControlReply errorReply(int status, const char* code) {
  return {status, OrderedJson{{"error", code}}};
}

// The geometry of the "layout" parameter: exactly one value, short, JSON of a
// valid QRGeometry.
std::optional<QRGeometry> parseLayout(const std::vector<const std::string*>& values) {
  // More than one layout value is refused rather than one being picked.
  if (values.size() != 1 || values[0]->size() > kLayoutLimit) return std::nullopt;
  auto json = base::ParseStrictJSON(*values[0]);
  if (!json) return std::nullopt;
  auto geometry = QRGeometryFromJSON(*json);
  if (!geometry || !geometry->valid()) return std::nullopt;
  return *geometry;
}

}  // namespace

bool validAddCodeImageName(std::string_view name) {
  constexpr std::string_view kPrefix = "add-code-";
  constexpr std::string_view kSuffix = ".png";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  std::string_view digits = name.substr(kPrefix.size());
  // Keeps remove_suffix within the view when the prefix and suffix leave nothing between them.
  if (digits.size() < kSuffix.size()) return false;
  digits.remove_suffix(kSuffix.size());
  if (digits.empty()) return false;
  // Only digits may remain, so no separator or ".." can reach the path join.
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

ControlReply handleDrawQRCode(const DrawQRRequest& request, const DrawQRServer& server) {
  if (!request.Authorized) return errorReply(403, "device_local_only");

  std::string image;
  std::vector<const std::string*> layouts;
  bool imageSeen = false;
  // Only the first image value counts. Every layout value is kept so that parseLayout can refuse
  // repeats.
  for (const auto& [key, value] : request.Query) {
    if (key == "image" && !imageSeen) {
      image = value;
      imageSeen = true;
    }
    if (key == "layout") layouts.push_back(&value);
  }
  if (!validAddCodeImageName(image) || !server.DrawQRCode) {
    return errorReply(400, "invalid_display");
  }

  std::optional<QRGeometry> geometry;
  if (!layouts.empty()) {
    geometry = parseLayout(layouts);
    if (!geometry) return errorReply(400, "invalid_layout");
  }

  // Only a regular file in the session's own directory: a link could make the
  // receiver read, and then delete, a file elsewhere.
  std::string path = base::JoinPath(base::DirPath(server.SessionFile), image);
  // Lstat does not follow a final link, so a link, even to a regular file, is refused. The size
  // limit is inclusive.
  auto info = server.Fs.Lstat(path);
  if (!info || !info->IsRegular() || info->size > kImageLimit) {
    return errorReply(400, "invalid_display");
  }

  // The drawing function and the logger are copied into the lambdas because the scheduled work
  // runs after this request returns, when the server's references may be gone.
  DrawQRCodeFunc draw = server.DrawQRCode;
  base::Logger log = server.Logger;
  Error refused;
  // refused is filled in only inside the gate; the reply is chosen after the gate returns.
  const bool open = server.Gate.IfNotClosing([&] {
    refused = server.Display.scheduleObserved(
        path,
        [draw, geometry](const Context& ctx, const std::string& imagePath) {
          return draw(ctx, imagePath, geometry);
        },
        [log](const Context& ctx, const Error& err) { logQRCodeResult(log, ctx, err); });
  });
  if (!open) return errorReply(409, "receiver_closing");
  if (refused) return errorReply(409, "display_busy");
  return {200, OrderedJson{{"scheduled", true}}};
}

Error ScheduleConnectionQRCode(const Context& ctx, const std::string& sessionFile,
                               const std::string& imageName,
                               const std::optional<NativeLayout>& layout, const ControlCall& send) {
  // Both checks run before send, so a bad name or geometry never reaches the receiver.
  if (!validAddCodeImageName(imageName)) return Error::Text("invalid display image");
  std::string path = "/api/device/draw-qr?image=" + net::QueryEscape(imageName);
  if (layout) {
    if (!layout->Geometry.valid()) return Error::Text("invalid display layout");
    path += "&layout=" + net::QueryEscape(base::CompactJSON(QRGeometryJSON(layout->Geometry)));
  }
  // Every failure past this point yields this same error, whatever the call or the reply said.
  const Error unconfirmed = Error::Text("display schedule unconfirmed");
  auto body = send(ctx, sessionFile, path);
  if (!body) return unconfirmed;
  auto reply = base::ParseStrictJSON(*body);
  if (!reply || !reply->is_object()) return unconfirmed;
  auto scheduled = reply->find("scheduled");
  if (scheduled == reply->end() || !scheduled->is_boolean() || !scheduled->get<bool>()) {
    return unconfirmed;
  }
  return {};
}

}  // namespace inkrelay::display
