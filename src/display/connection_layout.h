#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace inkrelay::display {

// Where the QR image goes on the screen, in pixels: the canvas the layout was
// computed for, the edge of the square image and the offset of its centre below
// the screen centre (negative: above). JSON members "w", "h", "size", "y".
struct QRGeometry {
  int Width = 0;
  int Height = 0;
  int Size = 0;
  int Y = 0;

  // Canvas 400..4096 each way; size 224..512 and at most three quarters of the
  // width; the image lies between the upper fifth and four fifths of the height.
  bool valid() const;
  bool operator==(const QRGeometry&) const = default;
};

// The dialog text and where the QR code must land inside it. Rows are text
// lines of the dialog: BeforeRows of upper text, BlankRows that hold only a
// no-break space, AfterRows of lower text, each RowHeight pixels high.
struct NativeLayout {
  std::string Text;
  QRGeometry Geometry;
  int BeforeRows = 0;
  int BlankRows = 0;
  int AfterRows = 0;
  int RowHeight = 0;

  bool operator==(const NativeLayout&) const = default;
};

// The content of the connection screen: the reply of the adding-code call,
// plus the layout once the connection-display command has built it.
struct ConnectionDisplay {
  std::string ReceiverVersion;         // "receiverVersion", omitted when empty
  std::string DeviceModel;             // "deviceModel", omitted when empty
  std::optional<NativeLayout> Layout;  // never serialised
  std::string DeviceShortID;           // "deviceShortId", omitted when empty
  int64_t Published = 0;               // "publishedCount", omitted when 0
  int64_t Pending = 0;                 // "pendingCount", omitted when 0
  bool Receiving = false;              // "receiving", omitted when false
  std::string PairURL;                 // "pairUrl"
  std::string ShortCode;               // "shortCode", six digits
  int64_t ExpiresAt = 0;               // "expiresAt", milliseconds since the epoch

  bool operator==(const ConnectionDisplay&) const = default;
};

// Lays the dialog out for a canvas of width x height pixels: wraps the texts
// to the screen, reserves the blank band and places the QR code in it. Errors:
// "invalid layout canvas" (a side outside 400..4096) and "native connection
// layout does not fit" (the geometry is invalid, the rows are taller than 84 %
// of the screen, or the text exceeds 480 UTF-16 code units).
base::Result<NativeLayout> buildConnectionLayout(const ConnectionDisplay& display, int width,
                                                 int height);

// The text for the launcher's dialog: the layout's text when there is one,
// otherwise the unwrapped upper and lower texts separated by an empty line.
// Always ends with "\n".
std::string ConnectionDisplayText(const ConnectionDisplay& display);

// Breaks each line of text so that no line is wider than columns, counting
// printable ASCII as one column and every other character as two. Breaks fall
// between any two characters; empty lines stay empty.
std::string wrapConnectionText(std::string_view text, int columns);

// The canvas size from the drawing tool's screen-state text ("key=value;...").
// Errors: "display state too large" (over 16384 bytes), "invalid display
// dimensions" (a viewWidth or viewHeight that is not an integer in 400..4096),
// "missing display dimensions".
struct DeviceCanvas {
  int Width = 0;
  int Height = 0;

  bool operator==(const DeviceCanvas&) const = default;
};
base::Result<DeviceCanvas> parseDeviceCanvas(std::string_view state);

// JSON forms of the records. Decoding ignores unknown members and treats null
// as absent; a member of the wrong type or out of range is an error.
base::OrderedJson ConnectionDisplayJSON(const ConnectionDisplay& display);
base::Result<ConnectionDisplay> ConnectionDisplayFromJSON(const base::OrderedJson& v);
base::OrderedJson QRGeometryJSON(const QRGeometry& geometry);
base::Result<QRGeometry> QRGeometryFromJSON(const base::OrderedJson& v);

}  // namespace inkrelay::display
