#include "platform/termui/softwrap.h"

#include "platform/termui/text.h"

namespace zedod::platform::termui {
int TextCellWidth(char32_t r);
}

namespace zedod::platform::termui {
namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The one walk: `on_break(offset)` is called for every display line after the
// first, with the offset where it starts. Returns the number of lines.
template <class OnBreak>
int Walk(std::u32string_view line, int width, OnBreak&& on_break) {
  if (width < 1) width = 1;
  int completed = 0;
  int cur = 0;         // width of the current display line
  int word = 0;        // width of the pending word
  int spaces = 0;      // pending white space after the word
  size_t pending = 0;  // where the pending word (or its spaces) starts
  for (size_t i = 0; i < line.size(); ++i) {
    const char32_t r = line[i];
    if (IsSpaceRune(r)) {
      ++spaces;
      if (cur + word + spaces > width && cur > 0) {
        ++completed;
        on_break(pending);
        cur = word + spaces;
      } else {
        cur += word + spaces;
      }
      word = 0;
      spaces = 0;
      pending = i + 1;
      continue;
    }
    const int w = TextCellWidth(r);
    if (word > 0 && word + w > width) {
      // The word so far fills a line of its own.
      if (cur > 0) {
        ++completed;
        on_break(pending);
      }
      cur = word;
      word = 0;
      pending = i;
    }
    word += w;
  }
  if (cur > 0 && word + spaces > 0 && cur + word + spaces > width) {
    ++completed;
    on_break(pending);
    cur = word + spaces;
  } else {
    cur += word + spaces;
  }
  if (cur >= width) {
    ++completed;
    on_break(line.size());
  }
  return completed + 1;
}

}  // namespace

int TextCellWidth(char32_t r) {
  if (r == 0x9b) return 3;
  if (r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0)) return 2;
  return RuneWidth(r);
}

int CountWrapLines(std::u32string_view line, int width) {
  return Walk(line, width, [](size_t) {});
}

std::vector<size_t> WrapLineStarts(std::u32string_view line, int width) {
  std::vector<size_t> starts{0};
  Walk(line, width, [&starts](size_t at) { starts.push_back(at); });
  return starts;
}

}  // namespace zedod::platform::termui
