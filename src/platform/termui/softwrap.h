// The soft wrap of the text area, and the line count the prompt box grows by:
// one walk over one logical line, so the count and the drawn lines agree.
//
// The walk keeps the current display line's width, the pending word's width
// and the pending spaces (any white-space character):
//   - a white-space character ends the pending word: word and spaces join the
//     current line when they fit, else they start the next display line;
//   - a character that would make the pending word wider than the width
//     breaks the word there: the part so far fills a display line of its own
//     (after the current line, when that is not empty);
//   - at the end the pending word joins the current line when it fits, else
//     it starts the next line; one more display line follows when the last
//     line is full, for the cursor's cell after it.
// Widths are RuneWidth of each code point, except that control characters
// count the cells of the caret form the view shows them in ("^[" two, U+009B
// "^[[" three). A width below 1 counts as 1.
//
// Pure; any thread. Callers: the text area (drawing), the prompt box (its
// height, on every keystroke: CountWrapLines allocates nothing).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace zedod::platform::termui {

// Cells one code point takes in the text area (see above).
int TextCellWidth(char32_t r);

// Display lines of one logical line at `width` (at least 1).
int CountWrapLines(std::u32string_view line, int width);

// Where each display line of one logical line starts (offsets into `line`,
// the first always 0). The last display line may start at line.size(): the
// empty line that holds the cursor after a full one. The result's size is
// CountWrapLines(line, width).
std::vector<size_t> WrapLineStarts(std::u32string_view line, int width);

}  // namespace zedod::platform::termui
