#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace inkrelay::display {

// The most characters the menu launcher shows as a command's text output.
inline constexpr size_t kMenuTextLimit = 500;

// Renders text (normally a short URL) as a QR code at error-correction level M
// drawn with block characters: two module rows per line, no quiet zone, lines
// joined by "\n" with none after the last. Errors: "generate text QR code: %w"
// when the encoder refuses the text, and "text QR code needs %d characters;
// NickelMenu limit is %d" when the rendering exceeds kMenuTextLimit characters.
base::Result<std::string> RenderTextQRCode(std::string_view text);

}  // namespace inkrelay::display
