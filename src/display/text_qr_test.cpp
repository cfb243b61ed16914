#include "display/text_qr.h"

#include <gtest/gtest.h>

#include <qrcodegen/qrcodegen.hpp>

namespace inkrelay::display {
namespace {

using Matrix = std::vector<std::vector<bool>>;

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1) {
    out.push_back(text.substr(start, at - start));
  }
  out.push_back(text.substr(start));
  return out;
}

// Reads a rendering back into module rows: two per line, the last line's lower
// half included so that a stray lower block shows up as an extra dark row.
Matrix modulesOf(const std::string& rendering) {
  Matrix rows;
  for (const std::string& line : splitLines(rendering)) {
    std::vector<bool> upper, lower;
    for (size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        upper.push_back(false);
        lower.push_back(false);
        i += 1;
        continue;
      }
      std::string block = line.substr(i, 3);
      EXPECT_TRUE(block == "█" || block == "▀" || block == "▄") << "unexpected byte at " << i;
      upper.push_back(block != "▄");
      lower.push_back(block != "▀");
      i += 3;
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  return rows;
}

Matrix encoderModules(const std::string& text) {
  auto qr = qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(text.c_str()),
                                              qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
  Matrix rows(qr.getSize(), std::vector<bool>(qr.getSize()));
  for (int y = 0; y < qr.getSize(); ++y) {
    for (int x = 0; x < qr.getSize(); ++x) rows[y][x] = qr.getModule(x, y);
  }
  return rows;
}

TEST(RenderTextQRCodeTest, SizesAgainstTheMenuLimit) {
  struct Case {
    std::string text;
    size_t lines, columns, characters;
  };
  const Case fits[] = {
      {"https://a.b/x", 11, 21, 241},
      {"https://quillpost.example/", 13, 25, 337},
      {"https://quillpost.example/pairing/#p=abcde", 15, 29, 449},  // 42 bytes
      {std::string("a\0", 2) + std::string(20, 'b'), 13, 25, 337},  // all 22 bytes encoded
  };
  for (const auto& c : fits) {
    SCOPED_TRACE(c.text);
    auto got = RenderTextQRCode(c.text);
    ASSERT_TRUE(got) << got.error();
    auto lines = splitLines(*got);
    EXPECT_EQ(lines.size(), c.lines);
    size_t characters = lines.size() - 1;
    for (const auto& line : lines) {
      auto width = modulesOf(line)[0].size();
      EXPECT_EQ(width, c.columns);
      characters += width;
    }
    EXPECT_EQ(characters, c.characters);
  }

  auto tooBig = RenderTextQRCode("https://quillpost.example/pairing/#p=abcdef");  // 43 bytes
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().text(), "text QR code needs 577 characters; NickelMenu limit is 500");
}

TEST(RenderTextQRCodeTest, DrawsTheSymbolTwoRowsPerLine) {
  for (std::string text : {"https://a.b/x", "https://quillpost.example/", "0123456789"}) {
    SCOPED_TRACE(text);
    auto got = RenderTextQRCode(text);
    ASSERT_TRUE(got) << got.error();
    auto lines = splitLines(*got);

    // The finder patterns: the top-left one's first two rows, and the
    // bottom-left one's last row alone on the final line beside an all-light row.
    EXPECT_EQ(lines.front().substr(0, 8 * 3 - 2), "█▀▀▀▀▀█ ");
    EXPECT_EQ(lines.back().substr(0, 7 * 3 + 1), "▀▀▀▀▀▀▀ ");
    EXPECT_EQ(lines.back().find("█"), std::string::npos);
    EXPECT_EQ(lines.back().find("▄"), std::string::npos);

    Matrix modules = modulesOf(*got);
    Matrix want = encoderModules(text);
    ASSERT_EQ(modules.size(), want.size() + 1);
    EXPECT_EQ(modules.back(), std::vector<bool>(want.size(), false));
    modules.pop_back();
    EXPECT_EQ(modules, want);

    // Format information beside the top-left finder: its two leading bits read
    // dark, light for level M (after the standard's format mask).
    EXPECT_TRUE(modules[8][0]);
    EXPECT_FALSE(modules[8][1]);
  }
}

TEST(RenderTextQRCodeTest, EncoderRefusalIsWrapped) {
  auto got = RenderTextQRCode(std::string(3000, 'x'));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("generate text QR code: ")) << got.error();
  EXPECT_GT(got.error().text().size(), std::string("generate text QR code: ").size());
}

}  // namespace
}  // namespace inkrelay::display
