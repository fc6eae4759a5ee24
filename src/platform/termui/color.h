// Colours of the toolkit's styles, and their mapping down to what the
// terminal shows.
//
// A Color is a cheap value: none, a 24-bit colour written as hex ("#RRGGBB"
// or "#RGB"), an entry of the 256-colour palette, or an adaptive pair whose
// first colour is used on a light background and the second on a dark one.
// SgrParams turns a colour into the parameters of an SGR sequence for a
// colour profile: true colour keeps 24 bits, 256 picks the nearest palette
// entry, 16 the nearest of the sixteen basic colours, none gives nothing.
//
// Pure values; any thread. Callers: Style, the table, the Markdown renderer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/termui/termquery.h"

namespace zedod::platform::termui {

class Color {
 public:
  // No colour: the terminal's own.
  Color() = default;
  // "#RRGGBB" or "#RGB" (case-insensitive); anything else is no colour.
  static Color Hex(std::string_view hex);
  // Entry `index` of the 256-colour palette; out of 0..255 is no colour.
  static Color Index(int index);
  // `light` on a light background, `dark` on a dark one.
  static Color Adaptive(Color light, Color dark);
  static Color Adaptive(std::string_view light_hex, std::string_view dark_hex);

  bool IsNone() const { return kind_ == Kind::kNone; }

  // The colour for one background: adaptive pairs choose, others stay.
  Color Resolve(bool dark_background) const;

  // The SGR parameters selecting this colour as foreground (or background)
  // under `info` ("38;2;1;2;3", "38;5;75", "91"); empty for no colour or
  // the profile none.
  std::string SgrParams(const TermInfo& info, bool background) const;
  // The same, appended to `out`.
  void AppendSgrParams(std::string& out, const TermInfo& info, bool background) const;

  // The 24-bit value of a resolved colour (palette entries converted).
  uint32_t Rgb() const;

  bool operator==(const Color& other) const;

 private:
  enum class Kind : uint8_t { kNone, kRgb, kIndex, kAdaptive };
  Kind kind_ = Kind::kNone;
  uint32_t value_ = 0;  // 0xRRGGBB or the palette index
  std::shared_ptr<const std::pair<Color, Color>> pair_;
};

// The 24-bit value of entry `index` of the xterm 256-colour palette.
uint32_t PaletteRgb(int index);
// The palette entry (16..255) nearest to a 24-bit colour.
int NearestPalette256(uint32_t rgb);
// The basic colour (0..15) nearest to a 24-bit colour.
int NearestPalette16(uint32_t rgb);

}  // namespace zedod::platform::termui
