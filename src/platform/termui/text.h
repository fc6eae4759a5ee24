// Text measurement and sanitising for the terminal: one implementation of
// display width that wrapping, padding, truncation and the frame writer share.
//
// Widths are terminal cells. Escape sequences (CSI, OSC, other ESC forms) take
// no room; text is measured by grapheme cluster: East Asian wide and fullwidth
// characters take 2, combining marks 0, ambiguous-width characters 1, emoji
// and emoji sequences (ZWJ sequences, flags, skin tones, a variation selector
// 16) 2. A wide character is never split by a cut.
//
// Pure functions over byte strings, safe from any thread. Callers: the
// toolkit's renderer, the styles and widgets built on it, and the UI.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zedod::platform::termui {

// Cells one code point takes on its own: 0 for combining marks and controls,
// 2 for wide and fullwidth characters and emoji, else 1.
int RuneWidth(char32_t r);

// Display width of `s` in cells. Line feeds take no room; measure one line at
// a time when the text has several.
int StringWidth(std::string_view s);

// The widest prefix of `s` that fits in `width` cells; escape sequences are
// kept, and when any SGR sequence was kept the result ends with a reset
// ("\x1b[0m"). A wide character that would straddle the edge is left out.
std::string Cut(std::string_view s, int width);

// `s` when it fits in `width`; otherwise cut so that `tail` ("..." by
// default) fits after it inside the width. The tail is added only when the
// width is above its own width; narrower widths get a plain cut.
std::string Truncate(std::string_view s, int width, std::string_view tail = "...");

// `s` followed by spaces up to `width` cells (unchanged when already wider).
std::string PadRight(std::string_view s, int width);

// Breaks each line of `s` into lines of at most `width` cells at grapheme
// boundaries. Styling is carried over: a line that continues styled text ends
// with a reset and the next line re-opens the SGR state in force. Width < 1
// returns `s` unchanged.
std::string HardWrap(std::string_view s, int width);

// Breaks each line of `s` at spaces into lines of at most `width` cells; a
// word longer than the width is broken hard. The spaces at a break are
// dropped. Styling is carried over as in HardWrap. Width < 1 returns `s`.
std::string WordWrap(std::string_view s, int width);

// Outside text made displayable: invalid UTF-8 becomes U+FFFD; C0 controls
// other than line feed and tab, DEL and C1 controls are shown in caret form
// (ESC as "^[", BEL as "^G", CR as "^M", DEL as "^?", U+009B as "^[["), so
// no escape sequence inside can act on the terminal.
std::string Sanitize(std::string_view s);

// As Sanitize, except that well-formed SGR sequences (ESC "[" digits, ";" and
// ":" then "m") pass unchanged: the form the frame writer enforces on view
// and printed text.
std::string SanitizeKeepSgr(std::string_view s);

// As Sanitize, with line feeds and tabs in caret form too ("^J", "^I"): one
// field of a line, which outside text can neither act on nor break.
std::string SanitizeLine(std::string_view s);

// `s` without escape sequences (CSI, OSC and two-byte ESC forms).
std::string StripAnsi(std::string_view s);

// The lines of `s` at each "\n", appended to `out` as views into `s`; a
// trailing "\n" gives a last empty line.
void AppendLines(std::string_view s, std::vector<std::string_view>& out);
// The same lines as owned strings.
std::vector<std::string> SplitLines(std::string_view s);

}  // namespace zedod::platform::termui
