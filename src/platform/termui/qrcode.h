// QR codes as terminal text, for login links shown on screen.
//
// The code is made by libqrencode at error-correction level L (8-bit data,
// the smallest version that holds it) with a quiet zone of one module, and
// drawn with half blocks, two module rows per text row, light modules in the
// foreground: " " for two dark modules, "▄" for dark above light, "█" for two
// light modules, "▀" for light above dark. The row below the last module row
// (an odd count) is taken as dark, the terminal's background.
//
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zedod::platform::termui {

// The modules of the code for `data` (quiet zone included), row by row,
// true for dark. Fails when the data does not fit any version.
base::Result<std::vector<std::vector<bool>>> QrModules(std::string_view data);

// The code drawn as text, lines joined by line feeds (no trailing one).
base::Result<std::string> RenderQrCode(std::string_view data);

}  // namespace zedod::platform::termui
