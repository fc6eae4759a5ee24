#include "base/unicode.h"

#include <gtest/gtest.h>

namespace zedod::base {
namespace {

TEST(IsPrintTest, LettersMarksNumbersPunctuationSymbolsAndASCIISpace) {
  const char32_t printable[] = {
      U' ',    U'a',   U'~',
      0x00E9,                             // e with acute accent
      0x0301,                             // combining acute accent (a mark)
      0x0660,                             // Arabic-Indic digit zero
      0x00A1,                             // inverted exclamation mark
      0x263A,                             // smiling face
      0x1F600,                            // emoji
      0xFFFD,                             // replacement character
      0x1F6DC,                            // wireless symbol, new in Unicode 15.0
      0x11F00,                            // Kawi, new in Unicode 15.0
      0x4E00,  0x3400, 0x20000, 0x31350,  // CJK, the last from Unicode 15.0
  };
  for (const char32_t r : printable) EXPECT_TRUE(IsPrint(r)) << std::hex << uint32_t{r};

  const char32_t not_printable[] = {
      0x0000, 0x001F,  0x007F,   0x0085,          // control characters
      0x00A0, 0x2000,  0x3000,   0x2028, 0x2029,  // spaces and separators other than U+0020
      0x00AD, 0x200B,  0xFEFF,                    // format characters
      0xD800,                                     // surrogate
      0xE000, 0xF0000,                            // private use
      0x0378, 0xFFFF,  0x10FFFF,                  // unassigned
  };
  for (const char32_t r : not_printable) EXPECT_FALSE(IsPrint(r)) << std::hex << uint32_t{r};
}

TEST(IsSpaceTest, UnicodeWhiteSpace) {
  for (const char32_t r :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t{0x85}, char32_t{0xA0}, char32_t{0x1680},
        char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028}, char32_t{0x2029}, char32_t{0x202F},
        char32_t{0x205F}, char32_t{0x3000}}) {
    EXPECT_TRUE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
  }
  for (const char32_t r : {U'a', U'\0', char32_t{0x1C}, char32_t{0x200B}, char32_t{0x180E},
                           char32_t{0xFEFF}, char32_t{0xFFFD}}) {
    EXPECT_FALSE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace zedod::base
