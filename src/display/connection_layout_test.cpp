/*
 * Pins the connection screen's layout and text functions to exact values on fixed canvases and
 * displays. A fixture sets the local time zone for each test and restores the caller's afterwards,
 * and it builds one standard ConnectionDisplay that each case alters in a single field. Most cases
 * compare a single row of ConnectionDisplayText, picked out with the lines helper, so the row
 * indices follow the unwrapped text: label 0, version 1, status 2, expiry 11. The wrapping, canvas
 * parsing, geometry validity and JSON cases call their functions directly, mostly at the edges of
 * each range.
 */
#include "display/connection_layout.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "build_config.h"

namespace inkrelay::display {
namespace {

// Laid-out text puts this UTF-8 no-break space on each blank row and where the unwrapped text has
// an empty line.
constexpr std::string_view kNBSP = "\u00a0";
// 2023-11-14T22:13:20Z
constexpr int64_t kExpiry = 1700000000000;

// Concatenates n copies of s; an n of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Local time is China Standard Time for every test here, so expiry times read
// the same on any machine.
class ConnectionLayoutTest : public ::testing::Test {
 protected:
  // Saves any TZ already set so TearDown can restore it. "CST-8" is POSIX notation for eight hours
  // ahead of UTC, and tzset makes the C library read the variable again.
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz != nullptr) savedTZ_ = tz;
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  // When there was no TZ before the test, the variable is removed rather than set to an empty
  // string.
  void TearDown() override {
    if (savedTZ_) {
      setenv("TZ", savedTZ_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // The standard display has a valid version, a model and short ID for the label, and a six-digit
  // code whose line fits without wrapping on the worked canvases.
  static ConnectionDisplay display() {
    ConnectionDisplay d;
    d.ReceiverVersion = "0.4.21";
    d.DeviceModel = "Kobo Libra 2";
    d.DeviceShortID = "1a2b";
    d.PairURL = "https://pair.example/pairing/#pair=abc";
    d.ShortCode = "123456";
    d.ExpiresAt = kExpiry;
    return d;
  }

  // Splits on each '\n' and keeps the piece after the last one. Text ending in "\n" therefore
  // yields a final empty row, and empty text yields one empty row.
  static std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t at; (at = text.find('\n', start)) != std::string_view::npos; start = at + 1) {
      out.emplace_back(text.substr(start, at - start));
    }
    out.emplace_back(text.substr(start));
    return out;
  }

 private:
  std::optional<std::string> savedTZ_;
};

// For the standard display, BeforeRows is 7 and AfterRows is 5 on every canvas; only the row
// height, image size, blank band and offset vary. In each case Y equals one row height, and the
// sizes show the clamps: 600x800 gets the minimum of 224 and 4096x4096 the maximum of 512.
TEST_F(ConnectionLayoutTest, WorkedCanvases) {
  struct Case {
    int w, h;
    int rowHeight, size, blankRows, y;
  };
  const Case cases[] = {
      {1072, 1448, 38, 343, 14, 38}, {1448, 1072, 29, 257, 13, 29},  {600, 800, 21, 224, 15, 21},
      {1264, 1680, 45, 403, 13, 45}, {4096, 4096, 113, 512, 9, 113},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    auto layout = buildConnectionLayout(display(), c.w, c.h);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->RowHeight, c.rowHeight);
    // The geometry must carry the canvas it was built for, not only the image size and offset.
    EXPECT_EQ(layout->Geometry, (QRGeometry{c.w, c.h, c.size, c.y}));
    EXPECT_EQ(layout->BeforeRows, 7);
    EXPECT_EQ(layout->BlankRows, c.blankRows);
    EXPECT_EQ(layout->AfterRows, 5);
    EXPECT_TRUE(layout->Geometry.valid());
  }
}

TEST_F(ConnectionLayoutTest, DialogTextKeepsEveryRow) {
  auto layout = buildConnectionLayout(display(), 1264, 1680);
  ASSERT_TRUE(layout) << layout.error();
  std::string nbsp(kNBSP);
  std::string want =
      "Kobo Libra 2 · 1a2b\n"
      "接收器 v0.4.21\n"
      "无线传输已开启，等待传书。\n"
      "首次使用，请在手机或电脑上添加这台 Kobo。\n之后可不打开本页面。\n\n";
  // The empty line that ends the upper text becomes a row holding a no-break space in the laid-out
  // text.
  want.replace(want.rfind("\n\n"), 2, "\n" + nbsp + "\n");
  want += "手机：使用浏览器扫码添加设备。\n";
  // The blank band for 1264x1680 is 13 rows, as in WorkedCanvases, each holding a lone no-break
  // space.
  for (int i = 0; i < 13; ++i) want += nbsp + "\n";
  want += "电脑：打开 " + std::string(buildconfig::kPublicHost) + "，\n";
  want += "输入添加码：123456。\n" + nbsp + "\n";
  // kExpiry is 22:13:20 UTC, and eight hours ahead of that gives the local 06:13:20.
  want += "二维码和添加码有效至 06:13:20。\n";
  want += "请等待二维码出现后再关闭提示。\n";
  EXPECT_EQ(layout->Text, want);

  // With Layout set, ConnectionDisplayText returns the layout's text unchanged.
  ConnectionDisplay d = display();
  d.Layout = *layout;
  EXPECT_EQ(ConnectionDisplayText(d), want);
}

// Without a layout nothing is wrapped: a 60-digit code stays on one row, and empty lines stay
// empty instead of carrying no-break spaces.
TEST_F(ConnectionLayoutTest, TextWithoutLayoutIsUnwrapped) {
  ConnectionDisplay d = display();
  d.ShortCode = std::string(60, '7');
  std::string text = ConnectionDisplayText(d);
  auto rows = lines(text);
  // Rows 0 to 6 are the upper text, with row 5 empty. Row 7 is the separating empty line, and rows
  // 8 to 12 are the lower text, with row 10 empty. Row 13 is the empty piece after the final "\n".
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(rows[5], "");
  EXPECT_EQ(rows[7], "");
  EXPECT_EQ(rows[9], "输入添加码：" + d.ShortCode + "。");
  EXPECT_EQ(rows[10], "");
  EXPECT_EQ(rows[13], "");  // the text ends with "\n"
}

// Row 0 is the model and the short ID joined by " · ". Empty or control-only values fall back to
// "Kobo" and "----". Control characters are dropped, and surrounding whitespace is trimmed,
// including no-break, ideographic and em spaces. The model is cut to 32 characters and the ID to
// 4, counted as characters rather than bytes. Invalid UTF-8 bytes become U+FFFD, and the bytes
// after them are kept.
TEST_F(ConnectionLayoutTest, Labels) {
  struct Case {
    std::string model, id, want;
  };
  const Case cases[] = {
      {"", "", "Kobo · ----"},
      {"\x01\x1f\x7f\u0085", " \t ", "Kobo · ----"},
      {"  Kobo\nSage\u00a0 ", "abc", "KoboSage · abc"},
      {"\u3000Libra\u2003", "\u00a012345", "Libra · 1234"},
      {std::string(40, 'M'), "abcd", std::string(32, 'M') + " · abcd"},
      {repeat("阅读器", 12), "一二三四五",
       repeat("阅读器", 10) + "阅读 · 一二三四"},  // 32 characters
      {"Kobo\xff", "\xc3(", "Kobo\ufffd · \ufffd("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ConnectionDisplay d = display();
    d.DeviceModel = c.model;
    d.DeviceShortID = c.id;
    EXPECT_EQ(lines(ConnectionDisplayText(d))[0], c.want);
  }
}

// Row 1 shows the version only when it is three dot-separated numbers, optionally followed by a
// hyphen and a non-empty suffix such as rc.1-x, and the whole is at most 40 bytes. Any other value
// gives the fixed unknown-version text.
TEST_F(ConnectionLayoutTest, VersionLine) {
  const std::string known = "接收器 v";
  const std::string unknown = "接收器版本未知";
  const std::string longest = std::string(15, '1') + ".2.3-" + std::string(20, 'a');  // 40 bytes
  struct Case {
    std::string version, want;
  };
  const Case cases[] = {
      {"0.4.21", known + "0.4.21"},
      {"10.0.0-rc.1-x", known + "10.0.0-rc.1-x"},
      {longest, known + longest},
      {longest + "a", unknown},
      {"1.2.3-" + std::string(25, 'a'), unknown},
      {"", unknown},
      {"0.4", unknown},
      {"v0.4.21", unknown},
      {"0.4.21-", unknown},
      {"0.4.21-a_b", unknown},
      {"0.4.21 ", unknown},
      {"0..21", unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    ConnectionDisplay d = display();
    d.ReceiverVersion = c.version;
    EXPECT_EQ(lines(ConnectionDisplayText(d))[1], c.want);
  }
}

// Row 2 uses the first case that applies: Receiving, then Pending above zero, then Published above
// zero, then the idle text. Negative counts act as zero, and the published count shown is capped
// at 99999.
TEST_F(ConnectionLayoutTest, StatusLine) {
  struct Case {
    bool receiving;
    int64_t pending, published;
    std::string want;
  };
  const Case cases[] = {
      {true, 3, 7, "正在接收或保存文件，请勿结束。"},
      {false, 1, 7, "等待本批完成，请勿结束。"},
      {false, 0, 0, "无线传输已开启，等待传书。"},
      {false, -1, -5, "无线传输已开启，等待传书。"},
      {false, 0, 1, "本次已接收 1 个文件，可继续传书。"},
      {false, 0, 99999, "本次已接收 99999 个文件，可继续传书。"},
      {false, 0, 123456, "本次已接收 99999 个文件，可继续传书。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ConnectionDisplay d = display();
    d.Receiving = c.receiving;
    d.Pending = c.pending;
    d.Published = c.published;
    EXPECT_EQ(lines(ConnectionDisplayText(d))[2], c.want);
  }
}

// The time of day is local and truncated to whole seconds, so 999 ms past kExpiry still reads
// 06:13:20. Sixteen hours after the epoch is midnight at UTC+8. An ExpiresAt of -1 ms falls in the
// last second before the epoch, 23:59:59 UTC, which reads as 07:59:59.
TEST_F(ConnectionLayoutTest, ExpiryIsLocalTimeOfDay) {
  struct Case {
    int64_t expiresAt;
    std::string want;
  };
  const Case cases[] = {
      {kExpiry + 999, "二维码和添加码有效至 06:13:20。"},
      {kExpiry + 1000, "二维码和添加码有效至 06:13:21。"},
      {16 * 3600 * 1000, "二维码和添加码有效至 00:00:00。"},
      {-1, "二维码和添加码有效至 07:59:59。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiresAt);
    ConnectionDisplay d = display();
    d.ExpiresAt = c.expiresAt;
    EXPECT_EQ(lines(ConnectionDisplayText(d))[11], c.want);
  }
}

// Printable ASCII takes one column and any other character two, and a line breaks before the
// character that would pass the limit. With 46 columns, 47 han characters split as 23 + 23 + 1.
// "a" plus 23 han needs 47 columns, so the last han moves down. A no-break space after 45 letters
// would need 47 and moves down, while "·" after 44 letters fits exactly at 46.
TEST(WrapConnectionTextTest, BreaksByColumns) {
  const std::string han = "书";
  struct Case {
    std::string text;
    int columns;
    std::string want;
  };
  const Case cases[] = {
      {repeat(han, 47), 46, repeat(han, 23) + "\n" + repeat(han, 23) + "\n" + han},
      {std::string(46, 'a'), 46, std::string(46, 'a')},
      {std::string(47, 'a'), 46, std::string(46, 'a') + "\na"},
      {"a" + repeat(han, 23), 46, "a" + repeat(han, 22) + "\n" + han},
      {std::string(45, 'a') + "\u00a0", 46, std::string(45, 'a') + "\n\u00a0"},
      {std::string(44, 'a') + "·b", 46, std::string(44, 'a') + "·\nb"},
      {"ab\n\n" + std::string(71, 'c'), 70, "ab\n\n" + std::string(70, 'c') + "\nc"},
      {"", 46, ""},
      {"\n", 46, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wrapConnectionText(c.text, c.columns), c.want);
  }
}

// The code line is 14 columns of fixed text plus one column per digit. On 46 columns, 32 digits
// fit and 33 add a row; 79 digits need 93 columns (three rows), and 126 and 200 digits need four
// and five rows. BlankRows stays the same while each added row moves the image up by about half a
// row: Y runs 45, 22, 0, -22, -45 on the 45-pixel rows of 1264x1680.
TEST_F(ConnectionLayoutTest, WrappedLowerTextMovesTheCodeUp) {
  struct Case {
    int w, h;
    size_t codeLength;
    int afterRows, blankRows, y;
  };
  // "输入添加码：" and "。" take 14 columns: 46 on a portrait or square
  // canvas, 70 on a landscape one.
  const Case cases[] = {
      {1264, 1680, 32, 5, 13, 45},   {1264, 1680, 33, 6, 13, 22},   {1264, 1680, 79, 7, 13, 0},
      {1264, 1680, 126, 8, 13, -22}, {1264, 1680, 200, 9, 13, -45}, {4096, 4096, 33, 6, 9, 56},
      {1448, 1072, 56, 5, 13, 29},   {1448, 1072, 57, 6, 13, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " code " << c.codeLength);
    ConnectionDisplay d = display();
    d.ShortCode = std::string(c.codeLength, '7');
    auto layout = buildConnectionLayout(d, c.w, c.h);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->BeforeRows, 7);
    EXPECT_EQ(layout->AfterRows, c.afterRows);
    EXPECT_EQ(layout->Geometry.Y, c.y);
    auto rows = lines(layout->Text);
    // The text holds the before, blank and after rows plus the empty piece after its final "\n".
    ASSERT_EQ(rows.size(), static_cast<size_t>(7 + c.blankRows + c.afterRows + 1));
    // Only that last piece may be empty, so every blank row carries a no-break space.
    for (size_t i = 0; i + 1 < rows.size(); ++i) EXPECT_FALSE(rows[i].empty()) << "row " << i;
    EXPECT_EQ(rows.back(), "");
  }
}

// Any side outside 400..4096 fails as an invalid canvas, including a negative one. 400x400 is a
// valid canvas on which the rows and the image cannot fit.
TEST_F(ConnectionLayoutTest, RefusesCanvasesAndLayoutsThatDoNotFit) {
  struct Case {
    int w, h;
    std::string error;
  };
  const Case cases[] = {
      {399, 1000, "invalid layout canvas"},   {1000, 399, "invalid layout canvas"},
      {4097, 1000, "invalid layout canvas"},  {1000, 4097, "invalid layout canvas"},
      {-1072, 1448, "invalid layout canvas"}, {400, 400, "native connection layout does not fit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    auto layout = buildConnectionLayout(display(), c.w, c.h);
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().text(), c.error);
  }
}

// The standard text with a 285-digit code is exactly 480 UTF-16 code units. Replacing the model's
// "2" with U+1F4D6, which is above U+FFFF and so takes two units, costs one digit.
TEST_F(ConnectionLayoutTest, TextLimitCountsUTF16Units) {
  struct Case {
    std::string model;
    size_t codeLength;
    bool fits;
  };
  // On this canvas the rows always fit; only the text length decides.
  const Case cases[] = {
      {"Kobo Libra 2", 285, true},           // 480 units
      {"Kobo Libra 2", 286, false},          // 481 units
      {"Kobo Libra \U0001F4D6", 284, true},  // one astral character: two units
      {"Kobo Libra \U0001F4D6", 285, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " " << c.codeLength);
    ConnectionDisplay d = display();
    d.DeviceModel = c.model;
    d.ShortCode = std::string(c.codeLength, '7');
    auto layout = buildConnectionLayout(d, 4096, 4096);
    EXPECT_EQ(layout.has_value(), c.fits);
    if (!layout) {
      EXPECT_EQ(layout.error().text(), "native connection layout does not fit");
    }
  }
}

// For a height of 1000, the image must lie within 200..800. Size 500 has a half-height of 250, so
// Y may run from -50 to 50. Size 501 with Y = 50 reaches 800.5 and fails. On the 4096-high canvas,
// the four-fifths bound alone would allow a Y of up to 1116 for size 224.
TEST(QRGeometryTest, Valid) {
  struct Case {
    QRGeometry g;
    bool valid;
  };
  const Case cases[] = {
      {{1072, 1448, 343, 38}, true},
      {{400, 400, 224, 0}, true},
      {{4096, 4096, 512, 0}, true},
      {{399, 1448, 224, 0}, false},
      {{4097, 1448, 224, 0}, false},
      {{1072, 399, 224, 0}, false},
      {{1072, 4097, 224, 0}, false},
      {{1072, 1448, 223, 0}, false},
      {{1072, 1448, 513, 0}, false},
      {{400, 1448, 300, 0}, true},  // three quarters of the width
      {{400, 1448, 301, 0}, false},
      // On a tall canvas the offset is bounded by a quarter of the height.
      {{1000, 4096, 224, 1024}, true},
      {{1000, 4096, 224, 1025}, false},
      {{1000, 4096, 224, -1024}, true},
      {{1000, 4096, 224, -1025}, false},
      // Height 1000: the image must stay within rows 200..800.
      {{1000, 1000, 500, -50}, true},
      {{1000, 1000, 500, -51}, false},
      {{1000, 1000, 500, 50}, true},
      {{1000, 1000, 500, 51}, false},
      {{1000, 1000, 501, 49}, true},
      {{1000, 1000, 501, 50}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.g.Width << "x" << c.g.Height << " size " << c.g.Size << " y " << c.g.Y);
    EXPECT_EQ(c.g.valid(), c.valid);
  }
}

// Entries are split on ';' and trimmed, and entries without '=' or with other keys are skipped.
// Keys are case-sensitive and must be followed by '=' directly. A leading '+' is accepted, and a
// later key replaces an earlier one. Every occurrence must still be a valid integer in range, so
// an invalid first width fails even when a valid one follows.
TEST(ParseDeviceCanvasTest, Dimensions) {
  struct Case {
    std::string state;
    std::optional<DeviceCanvas> want;
    std::string error;
  };
  const Case cases[] = {
      {"viewWidth=1072;viewHeight=1448", DeviceCanvas{1072, 1448}, ""},
      {" FBInkVersion=x ; viewHeight=1448 ;other;;viewWidth=1072\n", DeviceCanvas{1072, 1448}, ""},
      {"viewWidth=+1264;viewHeight=1680;viewWidth=1072", DeviceCanvas{1072, 1680}, ""},
      {"viewWidth=400;viewHeight=4096", DeviceCanvas{400, 4096}, ""},
      {"viewWidth=1072", std::nullopt, "missing display dimensions"},
      {"viewWidth =1072;viewHeight=1448", std::nullopt, "missing display dimensions"},
      {"ViewWidth=1072;viewHeight=1448", std::nullopt, "missing display dimensions"},
      {"", std::nullopt, "missing display dimensions"},
      {"viewWidth=300;viewHeight=1448", std::nullopt, "invalid display dimensions"},
      {"viewHeight=1448;viewWidth=4097", std::nullopt, "invalid display dimensions"},
      {"viewWidth=300;viewWidth=1072;viewHeight=1448", std::nullopt, "invalid display dimensions"},
      {"viewWidth= 1072;viewHeight=1448", std::nullopt, "invalid display dimensions"},
      {"viewWidth=1072px;viewHeight=1448", std::nullopt, "invalid display dimensions"},
      {"viewWidth=;viewHeight=1448", std::nullopt, "invalid display dimensions"},
      {"viewWidth=99999999999999999999;viewHeight=1448", std::nullopt,
       "invalid display dimensions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    auto got = parseDeviceCanvas(c.state);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// The state is padded to exactly 16384 bytes, which still parses; one more byte is refused.
TEST(ParseDeviceCanvasTest, SizeLimit) {
  std::string state = "viewWidth=1072;viewHeight=1448;";
  state += std::string(16384 - state.size(), ' ');
  EXPECT_TRUE(parseDeviceCanvas(state));
  auto big = parseDeviceCanvas(state + " ");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "display state too large");
}

// Members appear in a fixed order. pairUrl, shortCode and expiresAt are always present, and the
// others appear only when non-empty, non-zero or true.
TEST(ConnectionDisplayJSONTest, OmitsEmptyMembersAndRoundTrips) {
  ConnectionDisplay bare;
  bare.PairURL = "https://pair.example/pairing/#pair=abc";
  bare.ShortCode = "123456";
  bare.ExpiresAt = kExpiry;
  EXPECT_EQ(
      ConnectionDisplayJSON(bare).dump(),
      R"({"pairUrl":"https://pair.example/pairing/#pair=abc","shortCode":"123456","expiresAt":1700000000000})");

  ConnectionDisplay full = bare;
  full.ReceiverVersion = "0.4.21";
  full.DeviceModel = "Kobo Libra 2";
  full.DeviceShortID = "1a2b";
  full.Published = 3;
  full.Pending = 1;
  full.Receiving = true;
  EXPECT_EQ(
      ConnectionDisplayJSON(full).dump(),
      R"({"receiverVersion":"0.4.21","deviceModel":"Kobo Libra 2","deviceShortId":"1a2b",)"
      R"("publishedCount":3,"pendingCount":1,"receiving":true,)"
      R"("pairUrl":"https://pair.example/pairing/#pair=abc","shortCode":"123456","expiresAt":1700000000000})");

  // Layout never reaches the JSON, so decoding yields the record without it. Copying the record
  // leaves its JSON form unchanged.
  full.Layout = NativeLayout{"text", {1072, 1448, 343, 38}, 7, 14, 5, 38};
  EXPECT_EQ(ConnectionDisplayJSON(full), ConnectionDisplayJSON(ConnectionDisplay(full)));
  EXPECT_FALSE(ConnectionDisplayJSON(full).contains("layout"));
  auto back = ConnectionDisplayFromJSON(ConnectionDisplayJSON(full));
  ASSERT_TRUE(back) << back.error();
  full.Layout.reset();
  EXPECT_EQ(*back, full);
}

// Nulls and unknown members are skipped. A numeric code, a quoted or fractional expiry, an expiry
// of 2^63 (one past the int64 range) and a number for a boolean each fail with an error naming the
// member.
TEST(ConnectionDisplayJSONTest, Decoding) {
  using base::OrderedJson;
  auto lenient = ConnectionDisplayFromJSON(OrderedJson::parse(
      R"({"shortCode":"123456","deviceModel":null,"extra":[1],"expiresAt":1700000000000})"));
  ASSERT_TRUE(lenient) << lenient.error();
  EXPECT_EQ(lenient->ShortCode, "123456");
  EXPECT_EQ(lenient->ExpiresAt, kExpiry);
  EXPECT_EQ(lenient->DeviceModel, "");

  struct Case {
    std::string json, error;
  };
  const Case cases[] = {
      {R"([])", "connection display is not a JSON object"},
      {R"({"shortCode":123456})", "invalid JSON member \"shortCode\""},
      {R"({"expiresAt":"1700000000000"})", "invalid JSON member \"expiresAt\""},
      {R"({"expiresAt":1.7e12})", "invalid JSON member \"expiresAt\""},
      {R"({"expiresAt":9223372036854775808})", "invalid JSON member \"expiresAt\""},
      {R"({"receiving":1})", "invalid JSON member \"receiving\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = ConnectionDisplayFromJSON(OrderedJson::parse(c.json));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// Each member must fit an int, and 2^31 and -2^31-1 are one past either end. A string member or a
// non-object also fails.
TEST(QRGeometryJSONTest, RoundTripAndRanges) {
  using base::OrderedJson;
  QRGeometry g{1072, 1448, 343, -38};
  EXPECT_EQ(QRGeometryJSON(g).dump(), R"({"w":1072,"h":1448,"size":343,"y":-38})");
  auto back = QRGeometryFromJSON(QRGeometryJSON(g));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, g);

  for (std::string json :
       {R"({"w":2147483648})", R"({"y":-2147483649})", R"({"size":"343"})", R"(7)"}) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(QRGeometryFromJSON(OrderedJson::parse(json)));
  }
}

}  // namespace
}  // namespace inkrelay::display
