#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "display/connection_layout.h"
#include "display/fbink.h"
#include "display/managed_display.h"
#include "platform/filesystem.h"

namespace inkrelay::display {

// The drawing request of the control route "/api/device/draw-qr": the
// connection-display command names a QR image it wrote beside the session file
// (and the geometry it laid out for); the receiver draws it a second later.

// A request's decoded query parameters in their order; a key may repeat.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct DrawQRRequest {
  bool Authorized = false;  // passed the control socket's authorization
  QueryParams Query;
};

// A JSON reply: {"scheduled": true} or {"error": code}.
struct ControlReply {
  int Status = 0;
  base::OrderedJson Body;
};

// Lets a drawing be scheduled only while the receiver is not closing.
class ScheduleGate {
 public:
  virtual ~ScheduleGate() = default;
  // Runs schedule, which must not block, unless the receiver is closing;
  // false (without running it) when closing. A receiver that begins closing
  // afterwards closes the display, which cancels what was scheduled.
  virtual bool IfNotClosing(const std::function<void()>& schedule) = 0;
};

// What the handler uses of the server.
struct DrawQRServer {
  const DrawQRCodeFunc& DrawQRCode;  // the configured drawing function; empty: no drawing
  const std::string& SessionFile;    // images are looked up in its directory
  platform::FileSystem& Fs;
  ManagedDisplay& Display;
  const base::Logger& Logger;  // where the drawing's outcome is logged
  ScheduleGate& Gate;
};

// handleDrawQRCode: checks the request and schedules the drawing. Replies 403
// "device_local_only" (not authorized), 400 "invalid_display" (bad image name,
// no drawing function, image not a regular file of at most 512 KiB), 400
// "invalid_layout", 409 "receiver_closing", 409 "display_busy", or 200
// {"scheduled": true}. Schedules through the gate, and writes no reply from
// inside it.
ControlReply handleDrawQRCode(const DrawQRRequest& request, const DrawQRServer& server);

// Whether name is a QR image name the receiver accepts: "add-code-<digits>.png".
bool validAddCodeImageName(std::string_view name);

// One control call of the connection-display command: POSTs pathWithQuery to
// the receiver that the session file names and returns the reply body.
using ControlCall = std::function<base::Result<std::string>(
    const base::Context&, const std::string& sessionFile, const std::string& pathWithQuery)>;

// Asks the running receiver to draw imageName with the layout's geometry.
// Errors: "invalid display image", "invalid display layout" (before anything
// is sent) and "display schedule unconfirmed" (the call failed or the reply
// did not say {"scheduled": true}).
base::Error ScheduleConnectionQRCode(const base::Context& ctx, const std::string& sessionFile,
                                     const std::string& imageName,
                                     const std::optional<NativeLayout>& layout,
                                     const ControlCall& send);

}  // namespace inkrelay::display
