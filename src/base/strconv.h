// Go-compatible quoting of strings, as the %q verb writes them.
#pragma once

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

}  // namespace zedod::base
