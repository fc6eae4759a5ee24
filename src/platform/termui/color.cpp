/*
 * Parses colours and writes them as terminal colour parameters at the depth the terminal offers. A
 * Color is empty, RGB, a palette index or a light/dark pair, and malformed hex or an index out of
 * range yields the empty one. AppendSgrParams follows pairs down to a plain colour, then writes it
 * directly or maps it with NearestPalette256 or NearestPalette16, which compare candidates by
 * Dist2.
 */
#include "platform/termui/color.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdlib>

namespace zedod::platform::termui {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The sixteen basic colours as xterm draws them.
constexpr std::array<uint32_t, 16> kBasic = {
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xc0c0c0,
    0x808080, 0xff0000, 0x00ff00, 0xffff00, 0x0000ff, 0xff00ff, 0x00ffff, 0xffffff};

// The first gap is 95 and the others 40; CubeStep has its limits fitted to these levels, so the
// two must change together.
constexpr std::array<int, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

// A squared distance, good only for comparing. Its maximum, 9 * 255 * 255 = 585225, fits an int.
int Dist2(uint32_t a, uint32_t b) {
  const int dr = static_cast<int>((a >> 16) & 0xff) - static_cast<int>((b >> 16) & 0xff);
  const int dg = static_cast<int>((a >> 8) & 0xff) - static_cast<int>((b >> 8) & 0xff);
  const int db = static_cast<int>(a & 0xff) - static_cast<int>(b & 0xff);
  // Weighted towards green as the eye is.
  return 3 * dr * dr + 4 * dg * dg + 2 * db * db;
}

// Picks the nearest cube level by midpoints: 115 lies between 95 and 135, and from there each step
// is 40 wide, so 154 gives 2 and 155 gives 3.
int CubeStep(int v) {
  if (v < 48) return 0;
  if (v < 115) return 1;
  return (v - 35) / 40;
}

}  // namespace

Color Color::Hex(std::string_view hex) {
  Color c;
  if (hex.empty() || hex[0] != '#') return c;
  hex.remove_prefix(1);
  uint32_t v = 0;
  if (hex.size() == 6) {
    for (char ch : hex) {
      const int d = HexDigit(ch);
      // `c` is still empty here, as its kind is set only after every digit has parsed.
      if (d < 0) return c;
      v = v << 4 | static_cast<uint32_t>(d);
    }
  } else if (hex.size() == 3) {
    for (char ch : hex) {
      const int d = HexDigit(ch);
      if (d < 0) return c;
      // Multiplying by 17 doubles the digit: 8 becomes 0x88, so "#f80" reads as 0xff8800.
      v = v << 8 | static_cast<uint32_t>(d * 17);
    }
  } else {
    return c;
  }
  c.kind_ = Kind::kRgb;
  c.value_ = v;
  return c;
}

Color Color::Index(int index) {
  Color c;
  if (index < 0 || index > 255) return c;
  c.kind_ = Kind::kIndex;
  c.value_ = static_cast<uint32_t>(index);
  return c;
}

Color Color::Adaptive(Color light, Color dark) {
  Color c;
  c.kind_ = Kind::kAdaptive;
  // The pair is const and shared, so copies of the colour point at the same one.
  c.pair_ = std::make_shared<const std::pair<Color, Color>>(std::move(light), std::move(dark));
  return c;
}

Color Color::Adaptive(std::string_view light_hex, std::string_view dark_hex) {
  return Adaptive(Hex(light_hex), Hex(dark_hex));
}

Color Color::Resolve(bool dark_background) const {
  if (kind_ != Kind::kAdaptive) return *this;
  // Either side may itself be a pair, hence the recursion; the result is never adaptive.
  return (dark_background ? pair_->second : pair_->first).Resolve(dark_background);
}

uint32_t Color::Rgb() const {
  switch (kind_) {
    case Kind::kRgb:
      return value_;
    case Kind::kIndex:
      return PaletteRgb(static_cast<int>(value_));
    case Kind::kAdaptive:
      // Without a known background the dark side is taken.
      return pair_->second.Rgb();
    case Kind::kNone:
      break;
  }
  // An empty colour gives 0, the same as black; the value alone cannot tell them apart.
  return 0;
}

bool Color::operator==(const Color& other) const {
  if (kind_ != other.kind_) return false;
  if (kind_ == Kind::kAdaptive) {
    // Compares the colours, not the pointers, so pairs built separately can be equal.
    return pair_->first == other.pair_->first && pair_->second == other.pair_->second;
  }
  return value_ == other.value_;
}

std::string Color::SgrParams(const TermInfo& info, bool background) const {
  std::string out;
  AppendSgrParams(out, info, background);
  return out;
}

void Color::AppendSgrParams(std::string& out, const TermInfo& info, bool background) const {
  const Color* c = this;
  while (c->kind_ == Kind::kAdaptive)
    c = info.dark_background ? &c->pair_->second : &c->pair_->first;
  if (c->kind_ == Kind::kNone || info.profile == ColorProfile::kNone) return;
  auto num = [&out](uint32_t v) {
    char buf[12];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  };
  out.append(background ? "48" : "38");
  if (info.profile == ColorProfile::kTrueColor || info.profile == ColorProfile::kAnsi256) {
    // An index stays an index even in true colour, leaving its look to the terminal's palette. RGB
    // 0xff0000 at 256 colours becomes "38;5;196".
    if (c->kind_ == Kind::kIndex || info.profile == ColorProfile::kAnsi256) {
      out.append(";5;");
      num(c->kind_ == Kind::kIndex ? c->value_
                                   : static_cast<uint32_t>(NearestPalette256(c->value_)));
      return;
    }
    out.append(";2;");
    num(c->value_ >> 16);
    out.push_back(';');
    num((c->value_ >> 8) & 0xff);
    out.push_back(';');
    num(c->value_ & 0xff);
    return;
  }
  // Basic colours have codes of their own, so the "38" or "48" just added is taken off; earlier
  // text in `out` stays.
  out.resize(out.size() - 2);
  const int basic = c->kind_ == Kind::kIndex && c->value_ < 16 ? static_cast<int>(c->value_)
                                                               : NearestPalette16(c->Rgb());
  const int base = background ? 40 : 30;
  // Colour 1 gives 31, or 41 as background; bright colour 9 gives 91 or 101.
  num(static_cast<uint32_t>(basic < 8 ? base + basic : base + 60 + basic - 8));
}

uint32_t PaletteRgb(int index) {
  if (index < 0 || index > 255) return 0;
  if (index < 16) return kBasic[static_cast<size_t>(index)];
  if (index >= 232) {
    // The grey ramp runs from 8 at index 232 to 238 at index 255.
    const auto g = static_cast<uint32_t>(8 + (index - 232) * 10);
    return g << 16 | g << 8 | g;
  }
  // The index is a base-6 number: 196 leaves 180, which is digits 5, 0, 0 and so 0xff0000.
  const int i = index - 16;
  const auto r = static_cast<uint32_t>(kCubeLevels[static_cast<size_t>(i / 36)]);
  const auto g = static_cast<uint32_t>(kCubeLevels[static_cast<size_t>((i / 6) % 6)]);
  const auto b = static_cast<uint32_t>(kCubeLevels[static_cast<size_t>(i % 6)]);
  return r << 16 | g << 8 | b;
}

int NearestPalette256(uint32_t rgb) {
  const int r = static_cast<int>((rgb >> 16) & 0xff);
  const int g = static_cast<int>((rgb >> 8) & 0xff);
  const int b = static_cast<int>(rgb & 0xff);
  const int cube = 16 + 36 * CubeStep(r) + 6 * CubeStep(g) + CubeStep(b);
  const int avg = (r + g + b) / 3;
  const int gray = avg > 238 ? 255 : 232 + std::max(0, (avg - 3) / 10);
  const int gray_index = gray == 255 ? 231 : gray;
  // A tie goes to the cube. For 0x808080 the cube offers 102, with levels of 135, but grey 244 is
  // exactly 128 and wins.
  return Dist2(rgb, PaletteRgb(gray_index)) < Dist2(rgb, PaletteRgb(cube)) ? gray_index : cube;
}

int NearestPalette16(uint32_t rgb) {
  int best = 0;
  int best_d = Dist2(rgb, kBasic[0]);
  for (int i = 1; i < 16; ++i) {
    const int d = Dist2(rgb, kBasic[static_cast<size_t>(i)]);
    // The strict comparison keeps the lowest index on a tie.
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

}  // namespace zedod::platform::termui
