// Go-compatible quoting of strings, as the %q verb writes them, and the way
// back. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zedod::base {

// `s` between double quotes with Go's strconv.Quote escapes: printable runes
// (see IsPrint) are kept; \a \b \f \n \r \t \v \\ \" are written as such;
// other control characters below U+0020 and U+007F as \xNN; other
// non-printable runes as \uNNNN or \UNNNNNNNN; each byte of invalid UTF-8 as
// \xNN. Hex digits are lowercase.
std::string Quote(std::string_view s);

// `s` between double quotes as Go's time package quotes values in its error
// texts: '"' and '\\' get a backslash, each byte below 0x20 or from 0x80 up is
// written as \xNN, and every other byte (DEL included) is kept.
std::string QuoteTimeText(std::string_view s);

// The text of a double-quoted Go string literal (quotes included), as Go's
// strconv.Unquote reads it: \a \b \f \n \r \t \v \\ \", \xHH and three
// octal digits for one byte, \uHHHH and \UHHHHHHHH for a code point (not a
// surrogate, at most U+10FFFF). Bytes outside escapes are kept as they are.
// Nothing when `literal` is not one: no quotes around it, a bare quote or
// line break inside, an unknown or short escape, a bad code point.
std::optional<std::string> Unquote(std::string_view literal);

}  // namespace zedod::base
