// Fitting plain text into a number of terminal columns: Truncate cuts a text
// to a width and marks the cut, WrapIndentLines breaks it into lines of a
// width and indents every line but the first (CutIndentLines without its
// floor), WrapIndent joins those lines.
//
// Widths are display cells as termui measures them (a wide East Asian
// character or an emoji takes two, a combining mark none) and a character
// (grapheme cluster) is never split. The texts are plain: styling escape
// sequences are not expected and take no room.
//
// Pure functions; any thread. Callers: the conversation blocks, the header
// and status bar, the panels.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zedod::cli::tui::textwidth {

// `s` unchanged when it fits in `width` cells; otherwise its longest leading
// part of at most width - 3 cells followed by "..." (width above 3), or of at
// most `width` cells with nothing appended (width 1 to 3). Width 0 or less
// gives the empty text. The first character that does not fit ends the kept
// part.
std::string Truncate(std::string_view s, int width);

// The lines of `s` (split at line feeds), each longer than max(width - indent,
// 20) cells cut into pieces of that many cells at character boundaries; every
// output line except the very first starts with `indent` blanks.
std::vector<std::string> WrapIndentLines(std::string_view s, int width, int indent);

// As WrapIndentLines, with pieces of at most `cells` cells however few (a
// character wider than that still makes a piece of its own).
std::vector<std::string> CutIndentLines(std::string_view s, int cells, int indent);

// WrapIndentLines joined by line feeds.
std::string WrapIndent(std::string_view s, int width, int indent);

// One character of a text: its bytes and its width in cells.
struct Unit {
  size_t pos = 0;
  size_t len = 0;
  int width = 0;
};
// The characters of one line, in order (escape sequences are units of width 0).
std::vector<Unit> Units(std::string_view s);

// The byte length of the longest leading part of `s` whose width is at most
// `width`, stopping at the first character that does not fit.
size_t PrefixWithin(std::string_view s, int width);

}  // namespace zedod::cli::tui::textwidth
