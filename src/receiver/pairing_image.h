#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace inkrelay::receiver {

// The pairing image's edge in pixels.
inline constexpr int kPairingImageSize = 640;

// Encodes text as a QR code with error-correction level M and renders it as a
// greyscale PNG exactly size pixels square: the symbol and its four-module quiet
// zone scaled by the largest whole factor that fits, centred on white. Fails
// when the text does not fit in a QR code or the PNG cannot be written.
base::Result<std::string> EncodeQRCodePNG(std::string_view text, int size);

}  // namespace inkrelay::receiver
