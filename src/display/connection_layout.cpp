/*
 * Turns a connection-display record into the text shown in the launcher dialog. When the canvas
 * size is known, it builds a native layout instead, which leaves a band of blank rows for a QR
 * code. ConnectionDisplayFromJSON reads the record and ConnectionDisplayJSON writes it;
 * parseDeviceCanvas reads the canvas from semicolon-separated display state. buildConnectionLayout
 * wraps the fixed texts, sizes the rows and the QR square, and checks the result against the
 * canvas and dialog limits. ConnectionDisplayText prefers a stored Layout and otherwise joins the
 * two text parts.
 */
#include "display/connection_layout.h"

#include <fmt/printf.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "build_config.h"

namespace inkrelay::display {
namespace {

// Canvas sides outside 400 to 4096 pixels are refused both by parseDeviceCanvas and by
// buildConnectionLayout.
constexpr int kMinCanvas = 400;
constexpr int kMaxCanvas = 4096;
// buildConnectionLayout clamps the QR side to this range, and QRGeometry::valid enforces it.
constexpr int kMinQRSize = 224;
constexpr int kMaxQRSize = 512;
// The launcher's dialog refuses longer texts.
constexpr size_t kMaxTextUTF16 = 480;
// Display state longer than this many bytes is refused before it is split.
constexpr size_t kMaxDisplayState = 16384;
constexpr std::string_view kNoBreakSpace = "\u00a0";

// Covers C0 controls, DEL and the C1 range. connectionLabel drops these characters before
// trimming.
bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Unicode white space.
bool isSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::u32string_view trimSpace(std::u32string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Printable ASCII takes one column and every other code point, including CJK, takes two. For
// example, 23 CJK characters fill a 46-column line.
int columnsOf(char32_t c) { return c >= 0x20 && c <= 0x7E ? 1 : 2; }

size_t utf16Length(std::string_view s) {
  size_t n = 0;
  // Code points from U+10000 up need a surrogate pair, so they count twice against kMaxTextUTF16.
  for (char32_t c : base::DecodeUTF8(s)) n += c >= 0x10000 ? 2 : 1;
  return n;
}

int lineCount(std::string_view s) {
  // One more than the number of newlines, so text without a newline is one row.
  return static_cast<int>(std::count(s.begin(), s.end(), '\n')) + 1;
}

// Without control characters and surrounding blanks; the fallback when nothing
// is left; at most limit characters.
std::string connectionLabel(std::string_view value, std::string_view fallback, size_t limit) {
  // For example, "  ab\x01cdef " with limit 4 drops the control, trims the blanks and keeps
  // "abcd". The limit counts code points, not bytes.
  std::u32string kept;
  for (char32_t c : base::DecodeUTF8(value)) {
    if (!isControl(c)) kept.push_back(c);
  }
  std::u32string_view label = trimSpace(std::u32string_view(kept));
  if (label.empty()) return std::string(fallback);
  return base::EncodeUTF8(label.substr(0, limit));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits, a dot, digits, a dot, digits; optionally "-" and 1 to 24 of
// [A-Za-z0-9.-].
bool isDisplayableVersion(std::string_view v) {
  // Accepts "1.2.3" and "1.2.3-rc.1" but not "1.2" or "1.2.3-", and a suffix of more than 24
  // characters fails.
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (v.empty() || v.front() != '.') return false;
      v.remove_prefix(1);
    }
    size_t digits = 0;
    while (digits < v.size() && isDigit(v[digits])) ++digits;
    if (digits == 0) return false;
    v.remove_prefix(digits);
  }
  if (v.empty()) return true;
  if (v.front() != '-') return false;
  v.remove_prefix(1);
  if (v.empty() || v.size() > 24) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
  });
}

std::string connectionReceiverVersion(const ConnectionDisplay& d) {
  // The 40-byte cap applies before the pattern, so an overlong but well-formed version is still
  // shown as unknown.
  if (d.ReceiverVersion.size() <= 40 && isDisplayableVersion(d.ReceiverVersion)) {
    return "接收器 v" + d.ReceiverVersion;
  }
  return "接收器版本未知";
}

std::string connectionStatus(const ConnectionDisplay& d) {
  // The checks run in priority order: an active receive beats pending files, which beat the
  // published count.
  if (d.Receiving) return "正在接收或保存文件，请勿结束。";
  if (d.Pending >= 1) return "等待本批完成，请勿结束。";
  if (d.Published < 1) return "无线传输已开启，等待传书。";
  // Counts above 99999 are shown as 99999.
  return fmt::sprintf("本次已接收 %d 个文件，可继续传书。", std::min<int64_t>(d.Published, 99999));
}

// Hours, minutes and seconds of the instant in local time.
std::string localTimeOfDay(int64_t unixMillis) {
  using namespace std::chrono;
  // Flooring rather than truncating keeps negative instants right: -1 ms becomes -1 s, not 0.
  auto secs = floor<seconds>(milliseconds(unixMillis)).count();
  time_t t = static_cast<time_t>(secs);
  struct tm local {};
  // An instant beyond the calendar's range leaves the fields zero: "00:00:00".
  localtime_r(&t, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

struct TextParts {
  std::string upper;
  std::string lower;
};

// The upper part ends at the line just above the QR band and the lower part starts just below it.
// Each part is wrapped separately.
TextParts connectionTextParts(const ConnectionDisplay& d) {
  TextParts parts;
  // The model is cut to 32 code points and the short ID to 4, with "Kobo" and "----" when either
  // is blank.
  parts.upper = connectionLabel(d.DeviceModel, "Kobo", 32) + " · " +
                connectionLabel(d.DeviceShortID, "----", 4);
  parts.upper += "\n" + connectionReceiverVersion(d);
  parts.upper += "\n" + connectionStatus(d);
  parts.upper += "\n";
  parts.upper += "首次使用，请在手机或电脑上添加这台 Kobo。\n之后可不打开本页面。\n\n";
  parts.upper += "手机：使用浏览器扫码添加设备。";

  parts.lower = "电脑：打开 ";
  parts.lower += buildconfig::kPublicHost;
  parts.lower += fmt::sprintf("，\n输入添加码：%s。\n\n", d.ShortCode);
  // The expiry is shown as local hours, minutes and seconds only, with no date.
  parts.lower += fmt::sprintf("二维码和添加码有效至 %s。\n", localTimeOfDay(d.ExpiresAt));
  parts.lower += "请等待二维码出现后再关闭提示。";
  return parts;
}

base::Error invalidMember(std::string_view key) {
  return base::Error::Text("invalid JSON member \"" + std::string(key) + "\"");
}

// The member of v named key, or null when absent.
const base::OrderedJson& member(const base::OrderedJson& v, std::string_view key) {
  // A static null lets an absent member be returned by reference, the same as an explicit JSON
  // null.
  static const base::OrderedJson kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

base::Error readString(const base::OrderedJson& v, std::string_view key, std::string& out) {
  const auto& m = member(v, key);
  // An absent or null member leaves out unchanged, so the field keeps the value it had.
  if (m.is_null()) return {};
  if (!m.is_string()) return invalidMember(key);
  out = m.get<std::string>();
  return {};
}

base::Error readBool(const base::OrderedJson& v, std::string_view key, bool& out) {
  const auto& m = member(v, key);
  if (m.is_null()) return {};
  if (!m.is_boolean()) return invalidMember(key);
  out = m.get<bool>();
  return {};
}

template <typename Int>
base::Error readInt(const base::OrderedJson& v, std::string_view key, Int& out) {
  const auto& m = member(v, key);
  if (m.is_null()) return {};
  // Unsigned values are tried first so that values above INT64_MAX are range-checked instead of
  // read as int64_t.
  if (m.is_number_unsigned()) {
    auto u = m.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return invalidMember(key);
    out = static_cast<Int>(u);
    return {};
  }
  // Floating-point numbers, even whole ones such as 5.0, are rejected.
  if (!m.is_number_integer()) return invalidMember(key);
  auto i = m.get<int64_t>();
  if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
    return invalidMember(key);
  }
  out = static_cast<Int>(i);
  return {};
}

bool isCanvasSide(int v) { return v >= kMinCanvas && v <= kMaxCanvas; }

// Decimal integer with an optional sign, nothing else.
std::optional<int> parseInt(std::string_view s) {
  // Only '+' is stripped here, because from_chars already accepts a leading '-'.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Any trailing character, such as a space or a unit, makes the whole value invalid.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

bool QRGeometry::valid() const {
  if (!isCanvasSide(Width) || !isCanvasSide(Height)) return false;
  // The QR side must fit 224 to 512 pixels and at most three quarters of the width. For a width of
  // 600, that upper bound is 450.
  if (Size < kMinQRSize || Size > kMaxQRSize || Size > Width * 3 / 4) return false;
  if (Y < -(Height / 4) || Y > Height / 4) return false;
  const int centre = Y + Height / 2;
  // The square must lie between 1/5 and 4/5 of the height. With Height 800 and Size 224, the
  // centre must lie within 128 px of 400, so Y must lie within -128 to 128.
  return centre - Size / 2 >= Height / 5 && centre + (Size + 1) / 2 <= 4 * Height / 5;
}

std::string wrapConnectionText(std::string_view text, int columns) {
  std::vector<std::string> out;
  for (std::string_view line : base::Split(text, '\n')) {
    std::u32string current;
    int width = 0;
    for (char32_t c : base::DecodeUTF8(line)) {
      int w = columnsOf(c);
      // A line breaks only when the next character would pass the limit and the line is not empty.
      // A character wider than the limit still gets a line of its own.
      if (width + w > columns && !current.empty()) {
        out.push_back(base::EncodeUTF8(current));
        current.clear();
        width = 0;
      }
      current.push_back(c);
      width += w;
    }
    // Each input line, including an empty one, adds at least one output line, so blank lines are
    // preserved.
    out.push_back(base::EncodeUTF8(current));
  }
  return join(out, "\n");
}

base::Result<NativeLayout> buildConnectionLayout(const ConnectionDisplay& display, int width,
                                                 int height) {
  if (!isCanvasSide(width) || !isCanvasSide(height)) {
    return base::Fail(base::Error::Text("invalid layout canvas"));
  }
  // A landscape canvas gets 70 columns and a portrait or square canvas gets 46.
  const int columns = height < width ? 70 : 46;
  TextParts parts = connectionTextParts(display);
  std::string upper = wrapConnectionText(parts.upper, columns);
  std::string lower = wrapConnectionText(parts.lower, columns);

  NativeLayout layout;
  layout.BeforeRows = lineCount(upper);
  layout.AfterRows = lineCount(lower);
  // For example, on 600x800 the row height is max(14, min(22, 21)) = 21.
  layout.RowHeight = std::max(14, std::min(height / 36, width / 28));
  // On 600x800 both terms are 192, so the clamp raises the size to 224.
  const int size =
      std::clamp(std::min(height * 24 / 100, width * 32 / 100), kMinQRSize, kMaxQRSize);
  // The QR height is rounded up to whole rows, plus four rows of margin. On 600x800 that is 244/21
  // = 11 + 4 = 15 blank rows.
  layout.BlankRows = (size + layout.RowHeight - 1) / layout.RowHeight + 4;
  // Y is half the difference between the upper and lower row counts, in pixels. With 12 rows
  // above, 6 below and RowHeight 21, Y is 63. valid uses centre = Y + Height/2.
  layout.Geometry = QRGeometry{width, height, size,
                               layout.RowHeight * (layout.BeforeRows - layout.AfterRows) / 2};

  // The launcher drops empty lines, which would close the band the QR code is
  // drawn into; a no-break space keeps each row.
  std::string raw = upper + std::string(layout.BlankRows + 1, '\n') + lower + "\n";
  std::vector<std::string> rows;
  for (std::string_view row : base::Split(raw, '\n')) rows.emplace_back(row);
  // The last element after the final newline is left empty, so the text still ends with "\n".
  // Blank lines inside the upper part are filled too.
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    if (rows[i].empty()) rows[i] = kNoBreakSpace;
  }
  layout.Text = join(rows, "\n");

  const int totalRows = layout.BeforeRows + layout.BlankRows + layout.AfterRows;
  // The rows may use at most 84% of the height, which is 672 px or 32 rows of 21 on an 800-pixel
  // canvas. The UTF-16 count includes the no-break spaces.
  if (!layout.Geometry.valid() || totalRows * layout.RowHeight > height * 84 / 100 ||
      utf16Length(layout.Text) > kMaxTextUTF16) {
    return base::Fail(base::Error::Text("native connection layout does not fit"));
  }
  return layout;
}

std::string ConnectionDisplayText(const ConnectionDisplay& display) {
  // A stored layout is used as it is, with no check against the current record.
  if (display.Layout) return display.Layout->Text;
  TextParts parts = connectionTextParts(display);
  return parts.upper + "\n\n" + parts.lower + "\n";
}

base::Result<DeviceCanvas> parseDeviceCanvas(std::string_view state) {
  if (state.size() > kMaxDisplayState) {
    return base::Fail(base::Error::Text("display state too large"));
  }
  std::optional<int> width;
  std::optional<int> height;
  for (std::string_view raw : base::Split(state, ';')) {
    // Blanks around each piece are trimmed, but not around the '=', so "viewWidth = 600" does not
    // match its key.
    const std::string trimmed = base::EncodeUTF8(trimSpace(base::DecodeUTF8(raw)));
    std::string_view piece = trimmed;
    size_t eq = piece.find('=');
    // Pieces without '=' and unknown keys are skipped, but a known key with a bad value fails the
    // whole state.
    if (eq == std::string_view::npos) continue;
    std::string_view key = piece.substr(0, eq);
    // A repeated key overwrites the earlier value. For example,
    // "viewWidth=600;viewWidth=800;viewHeight=1000" gives 800 by 1000.
    std::optional<int>* slot = key == "viewWidth"    ? &width
                               : key == "viewHeight" ? &height
                                                     : nullptr;
    if (slot == nullptr) continue;
    std::optional<int> value = parseInt(piece.substr(eq + 1));
    if (!value || !isCanvasSide(*value)) {
      return base::Fail(base::Error::Text("invalid display dimensions"));
    }
    *slot = value;
  }
  if (!width || !height) return base::Fail(base::Error::Text("missing display dimensions"));
  return DeviceCanvas{*width, *height};
}

base::OrderedJson ConnectionDisplayJSON(const ConnectionDisplay& d) {
  base::OrderedJson v = base::OrderedJson::object();
  // Empty strings, zero counts and false are left out. FromJSON treats these absences as leaving
  // the field at its initial value.
  if (!d.ReceiverVersion.empty()) v["receiverVersion"] = d.ReceiverVersion;
  if (!d.DeviceModel.empty()) v["deviceModel"] = d.DeviceModel;
  if (!d.DeviceShortID.empty()) v["deviceShortId"] = d.DeviceShortID;
  if (d.Published != 0) v["publishedCount"] = d.Published;
  if (d.Pending != 0) v["pendingCount"] = d.Pending;
  if (d.Receiving) v["receiving"] = true;
  // These three members are always written, even when empty or zero.
  v["pairUrl"] = d.PairURL;
  v["shortCode"] = d.ShortCode;
  v["expiresAt"] = d.ExpiresAt;
  return v;
}

base::Result<ConnectionDisplay> ConnectionDisplayFromJSON(const base::OrderedJson& v) {
  if (!v.is_object()) {
    return base::Fail(base::Error::Text("connection display is not a JSON object"));
  }
  ConnectionDisplay d;
  // Every read in the braced list runs, left to right, before any error is checked. The first
  // failing member in list order is the one reported.
  for (const base::Error& err :
       {readString(v, "receiverVersion", d.ReceiverVersion),
        readString(v, "deviceModel", d.DeviceModel),
        readString(v, "deviceShortId", d.DeviceShortID), readInt(v, "publishedCount", d.Published),
        readInt(v, "pendingCount", d.Pending), readBool(v, "receiving", d.Receiving),
        readString(v, "pairUrl", d.PairURL), readString(v, "shortCode", d.ShortCode),
        readInt(v, "expiresAt", d.ExpiresAt)}) {
    if (err) return base::Fail(err);
  }
  return d;
}

base::OrderedJson QRGeometryJSON(const QRGeometry& g) {
  base::OrderedJson v = base::OrderedJson::object();
  v["w"] = g.Width;
  v["h"] = g.Height;
  v["size"] = g.Size;
  v["y"] = g.Y;
  return v;
}

base::Result<QRGeometry> QRGeometryFromJSON(const base::OrderedJson& v) {
  if (!v.is_object()) return base::Fail(base::Error::Text("QR geometry is not a JSON object"));
  QRGeometry g;
  // As with the display record, an absent or null member leaves that field unchanged. No geometry
  // check runs here, so callers need valid() to check the result.
  for (const base::Error& err : {readInt(v, "w", g.Width), readInt(v, "h", g.Height),
                                 readInt(v, "size", g.Size), readInt(v, "y", g.Y)}) {
    if (err) return base::Fail(err);
  }
  return g;
}

}  // namespace inkrelay::display
