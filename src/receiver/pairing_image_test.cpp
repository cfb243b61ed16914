/*
 * Checks EncodeQRCodePNG by decoding its PNG with libpng and comparing every pixel against a
 * symbol built separately with qrcodegen. It also checks that text too long for a QR code fails at
 * the QR step.
 */
#include "receiver/pairing_image.h"

#include <gtest/gtest.h>
#include <png.h>

#include <qrcodegen.hpp>
#include <vector>

namespace inkrelay::receiver {
namespace {

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> grey;
  // Reads one grey byte at (x, y) from rows laid out one after another, each width bytes long.
  uint8_t at(int x, int y) const {
    return grey[static_cast<size_t>(y) * static_cast<size_t>(width) + x];
  }
};

Decoded decodePNG(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    ADD_FAILURE() << "not a PNG: " << image.message;
    return out;
  }
  // Setting PNG_FORMAT_GRAY before the final read makes libpng deliver one grey byte per pixel.
  // PNG_IMAGE_SIZE is then width times height.
  image.format = PNG_FORMAT_GRAY;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.grey.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.grey.data(), 0, nullptr)) {
    ADD_FAILURE() << "PNG does not decode: " << image.message;
  }
  return out;
}

TEST(PairingImageTest, RendersTheLevelMSymbolWithItsQuietZone) {
  const std::string link =
      "https://books.example/#localUrl=http%3A%2F%2F192.168.0.9%3A8181&ticket=AAECAwQFBgcICQoL";
  auto png = EncodeQRCodePNG(link, kPairingImageSize);
  ASSERT_TRUE(png) << png.error();
  ASSERT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
  Decoded image = decodePNG(*png);
  ASSERT_EQ(image.width, 640);
  ASSERT_EQ(image.height, 640);

  auto qr = qrcodegen::QrCode::encodeText(link.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
  // The 8 is the four quiet modules on each side, as in the encoder.
  const int modules = qr.getSize() + 8;
  const int scale = 640 / modules;
  const int offset = (640 - modules * scale) / 2;
  // The link must be short enough that each module spans at least two pixels.
  ASSERT_GE(scale, 2);
  for (int y = 0; y < 640; ++y) {
    for (int x = 0; x < 640; ++x) {
      // Integer division rounds toward zero, so pixels just left of or above offset would map to
      // module 0. That is why inSymbol also tests x >= offset and y >= offset.
      int mx = (x - offset) / scale - 4;
      int my = (y - offset) / scale - 4;
      bool inSymbol = x >= offset && y >= offset && mx >= 0 && my >= 0 && mx < qr.getSize() &&
                      my < qr.getSize();
      uint8_t want = inSymbol && qr.getModule(mx, my) ? 0 : 255;
      if (image.at(x, y) != want) {
        // FAIL stops at the first wrong pixel instead of reporting hundreds.
        FAIL() << "pixel " << x << "," << y << " is " << int(image.at(x, y)) << ", want "
               << int(want);
      }
    }
  }
}

TEST(PairingImageTest, RefusesTextTooLongForAQRCode) {
  // 4000 bytes exceed the byte capacity of every QR version at level M, so the encoder throws.
  auto png = EncodeQRCodePNG(std::string(4000, 'x'), kPairingImageSize);
  ASSERT_FALSE(png);
  EXPECT_TRUE(png.error().text().starts_with("encode QR code: ")) << png.error();
}

}  // namespace
}  // namespace inkrelay::receiver
