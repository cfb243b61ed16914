#include "display/text_qr.h"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <qrcodegen/qrcodegen.hpp>
#include <vector>

namespace inkrelay::display {
namespace {

constexpr std::string_view kFullBlock = "\u2588";
constexpr std::string_view kUpperHalf = "\u2580";
constexpr std::string_view kLowerHalf = "\u2584";

std::vector<qrcodegen::QrSegment> segmentsOf(std::string_view text) {
  // The encoder's text segmenter reads a C string; a NUL inside the text would
  // cut it short, so such text goes in as raw bytes.
  if (text.find('\0') != std::string_view::npos) {
    return {qrcodegen::QrSegment::makeBytes(std::vector<uint8_t>(text.begin(), text.end()))};
  }
  return qrcodegen::QrSegment::makeSegments(std::string(text).c_str());
}

}  // namespace

base::Result<std::string> RenderTextQRCode(std::string_view text) {
  std::optional<qrcodegen::QrCode> qr;
  try {
    // Level M exactly: the encoder may not raise the level even where the
    // symbol would have room for it.
    qr.emplace(qrcodegen::QrCode::encodeSegments(
        segmentsOf(text), qrcodegen::QrCode::Ecc::MEDIUM, qrcodegen::QrCode::MIN_VERSION,
        qrcodegen::QrCode::MAX_VERSION, /*mask=*/-1, /*boostEcl=*/false));
  } catch (const std::exception& e) {
    return base::Fail(base::Error::Wrap("generate text QR code", base::Error::Text(e.what())));
  }
  const int size = qr->getSize();
  if (size <= 0) return base::Fail(base::Error::Text("generate text QR code: empty matrix"));

  std::string out;
  size_t characters = 0;
  for (int y = 0; y < size; y += 2) {
    if (y > 0) {
      out += '\n';
      ++characters;
    }
    for (int x = 0; x < size; ++x) {
      // Past the last row getModule reports light, which pairs an odd last row
      // with an all-light one.
      const bool upper = qr->getModule(x, y);
      const bool lower = qr->getModule(x, y + 1);
      if (upper && lower) {
        out += kFullBlock;
      } else if (upper) {
        out += kUpperHalf;
      } else if (lower) {
        out += kLowerHalf;
      } else {
        out += ' ';
      }
      ++characters;
    }
  }
  if (characters > kMenuTextLimit) {
    return base::Fail(base::Error::Text(fmt::format(
        "text QR code needs {} characters; NickelMenu limit is {}", characters, kMenuTextLimit)));
  }
  return out;
}

}  // namespace inkrelay::display
