/*
 * Cuts text by walking termui's segments, which are either runs of ASCII at one cell a byte or
 * single units with a width of their own. PrefixWithin turns a width into a byte length, and both
 * Truncate and CutIndentLines cut at that length; the wrapping functions are layers over
 * CutIndentLines.
 */
#include "cli/tui/textwidth/textwidth.h"

#include <algorithm>

#include "platform/termui/segment.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::textwidth {

namespace termui = platform::termui;

std::vector<Unit> Units(std::string_view s) {
  std::vector<Unit> out;
  termui::Segmenter seg(s);
  termui::Segment g;
  while (seg.Next(g)) {
    // The segment's bytes point into `s`, so the pointer difference is its offset.
    const size_t pos = static_cast<size_t>(g.bytes.data() - s.data());
    if (g.kind == termui::Segment::Kind::kAscii) {
      for (size_t i = 0; i < g.bytes.size(); ++i) out.push_back({pos + i, 1, 1});
    } else {
      out.push_back({pos, g.bytes.size(), g.width});
    }
  }
  return out;
}

namespace {
// The bytes of the first character of a non-empty text.
size_t FirstUnitLength(std::string_view s) {
  termui::Segmenter seg(s);
  termui::Segment g;
  if (!seg.Next(g)) return s.size();
  // At least 1, so that CutIndentLines always moves forward.
  return g.kind == termui::Segment::Kind::kAscii ? 1 : std::max<size_t>(1, g.bytes.size());
}
// The prefix of `s` within `width` cells, measured in `s` only; `exact` when
// the stop came before the last segment, which bytes past `s` could change.
size_t PrefixWithinWindow(std::string_view s, int width, bool& exact) {
  termui::Segmenter seg(s);
  termui::Segment g;
  size_t end = 0;
  int used = 0;
  exact = true;
  while (seg.Next(g)) {
    const size_t pos = static_cast<size_t>(g.bytes.data() - s.data());
    if (g.kind == termui::Segment::Kind::kAscii) {
      const size_t take =
          std::min<size_t>(g.bytes.size(), static_cast<size_t>(std::max(0, width - used)));
      used += static_cast<int>(take);
      end = pos + take;
      if (take < g.bytes.size()) return end;
      continue;
    }
    if (used + g.width > width) {
      // A segment touching the window's end may be cut short there and measure differently in
      // full, so the stop counts only when bytes follow it.
      exact = pos + g.bytes.size() < s.size();
      return end;
    }
    used += g.width;
    end = pos + g.bytes.size();
  }
  // Everything fitted, so text past the window might fit too.
  exact = false;
  return end;
}

}  // namespace

size_t PrefixWithin(std::string_view s, int width) {
  // Measured in a window a little past what `width` cells can hold, grown
  // only when it is not enough: wrapping a long line stays linear.
  size_t window = std::min(s.size(), static_cast<size_t>(std::max(0, width)) * 4 + 64);
  // Width 80 starts with 384 bytes. The window doubles until the stop is certain or it covers all
  // of `s`, when the result is final anyway.
  for (;;) {
    bool exact = false;
    const size_t end = PrefixWithinWindow(s.substr(0, window), width, exact);
    if (exact || window == s.size()) return end;
    window = std::min(s.size(), window * 2);
  }
}

std::string Truncate(std::string_view s, int width) {
  if (width <= 0) return {};
  // The byte count is compared first to spare measuring short texts.
  if (static_cast<size_t>(width) >= s.size() || width >= termui::StringWidth(s)) {
    return std::string(s);
  }
  // Width 10 keeps up to 7 cells and adds three dots.
  if (width > 3) return std::string(s.substr(0, PrefixWithin(s, width - 3))) + "...";
  return std::string(s.substr(0, PrefixWithin(s, width)));
}

std::vector<std::string> WrapIndentLines(std::string_view s, int width, int indent) {
  // Width 30 with indent 15 gives pieces of 20 cells, not 15.
  return CutIndentLines(s, std::max(width - indent, 20), indent);
}

std::vector<std::string> CutIndentLines(std::string_view s, int cells, int indent) {
  // A negative indent would turn into a huge size_t, hence the clamp.
  const std::string pad(static_cast<size_t>(std::max(0, indent)), ' ');
  const int limit = std::max(cells, 1);
  std::vector<std::string> out;
  auto emit = [&](std::string_view piece) {
    out.push_back(out.empty() ? std::string(piece) : pad + std::string(piece));
  };
  std::vector<std::string_view> lines;
  termui::AppendLines(s, lines);
  for (std::string_view line : lines) {
    if (termui::StringWidth(line) <= limit) {
      emit(line);
      continue;
    }
    while (!line.empty()) {
      size_t n = PrefixWithin(line, limit);
      // A two-cell character at limit 1 gives 0; taking it whole keeps the loop from running
      // forever.
      if (n == 0) n = FirstUnitLength(line);
      emit(line.substr(0, n));
      line.remove_prefix(n);
    }
  }
  return out;
}

std::string WrapIndent(std::string_view s, int width, int indent) {
  std::string out;
  for (const std::string& line : WrapIndentLines(s, width, indent)) {
    out += line;
    out += '\n';
  }
  // Drops the feed after the last line; the guard is there because pop_back needs a non-empty
  // string.
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace zedod::cli::tui::textwidth
