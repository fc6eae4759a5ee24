// Character classes with Go's unicode package rules (Unicode 15.0.0).
#pragma once

namespace zedod::base {

// Whether `r` is printable: a letter, mark, number, punctuation or symbol
// (categories L, M, N, P, S), or the ASCII space U+0020. Other spaces, control
// and format characters, surrogates, private-use and unassigned code points
// are not.
bool IsPrint(char32_t r);

// Whether `r` is white space: '\t', '\n', '\v', '\f', '\r', ' ', U+0085 (NEL),
// U+00A0 (NBSP), and the other code points with the White_Space property.
bool IsSpace(char32_t r);

}  // namespace zedod::base
