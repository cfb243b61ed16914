/*
 * Turns text into a square greyscale PNG of a QR code. qrcodegen builds the symbol at level M. Its
 * dark modules are painted at a whole-number scale onto a white byte buffer that also holds a
 * quiet-zone border. libpng then writes the buffer to memory in two passes: the first learns the
 * length, and the second fills a string of that size.
 */
#include "receiver/pairing_image.h"

#include <png.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <qrcodegen.hpp>
#include <vector>

namespace inkrelay::receiver {

using base::Error;
using base::Fail;

namespace {

// Scanners need four light modules around the symbol.
constexpr int kQuietZoneModules = 4;

}  // namespace

base::Result<std::string> EncodeQRCodePNG(std::string_view text, int size) {
  std::optional<qrcodegen::QrCode> qr;
  try {
    // encodeText throws when the text fits no symbol version at level M; the exception's text
    // becomes the error.
    qr = qrcodegen::QrCode::encodeText(std::string(text).c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
  } catch (const std::exception& e) {
    return Fail(Error::Text(std::string("encode QR code: ") + e.what()));
  }

  // Example: a 49-module symbol plus 8 quiet modules gives 57; for size 640, scale is 640 / 57 =
  // 11 and offset is (640 - 627) / 2 = 6.
  const int modules = qr->getSize() + 2 * kQuietZoneModules;
  // Raising size to the module count keeps scale at least 1.
  if (size < modules) size = modules;
  const int scale = size / modules;
  const int offset = (size - modules * scale) / 2;

  // Every pixel starts white (0xff), so the quiet zone and the rounding margin need no painting.
  std::vector<uint8_t> pixels(static_cast<size_t>(size) * static_cast<size_t>(size), 0xff);
  for (int y = 0; y < qr->getSize(); ++y) {
    for (int x = 0; x < qr->getSize(); ++x) {
      if (!qr->getModule(x, y)) continue;
      const int top = offset + (y + kQuietZoneModules) * scale;
      const int left = offset + (x + kQuietZoneModules) * scale;
      for (int dy = 0; dy < scale; ++dy) {
        uint8_t* row = pixels.data() + static_cast<size_t>(top + dy) * static_cast<size_t>(size);
        std::fill(row + left, row + left + scale, 0);
      }
    }
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t length = 0;
  // With a null buffer, libpng only reports the length the image needs.
  if (!png_image_write_to_memory(&image, nullptr, &length, 0, pixels.data(), 0, nullptr)) {
    return Fail(Error::Text(std::string("encode PNG: ") + image.message));
  }
  std::string png(length, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &length, 0, pixels.data(), 0, nullptr)) {
    return Fail(Error::Text(std::string("encode PNG: ") + image.message));
  }
  // The string is trimmed to the length the second write reports.
  png.resize(length);
  return png;
}

}  // namespace inkrelay::receiver
