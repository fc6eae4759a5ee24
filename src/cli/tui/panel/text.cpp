/*
 * Fits panel text into a block's columns and rows, and colours it from the theme. Widths are
 * measured with termui's StringWidth, so escapes and wide characters are handled by display column
 * rather than by byte. The functions keep no state: those that drop or edit lines take them by
 * value and return the result. Blank lines get separate treatment when indenting, styling or
 * compacting a footer, through one shared test. The windowing code cuts its own hint rows to the
 * width but leaves the content lines as they came.
 */
#include "cli/tui/panel/text.h"

#include <algorithm>

#include "cli/i18n/i18n.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::panel {

namespace {

// An empty string counts as blank too, since the search finds nothing in it. A line holding
// escapes does not, even if it shows only spaces.
bool PanelBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> PanelTextLines(std::string_view text) {
  // Tested before the trailing newlines go, so a text made only of "\n"s still reaches SplitLines.
  if (text.empty()) return {};
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return termui::SplitLines(text);
}

std::vector<std::string> IndentBodyLines(std::vector<std::string> lines) {
  for (std::string& l : lines) {
    if (!PanelBlank(l)) l.insert(0, "  ");
  }
  return lines;
}

std::vector<std::string> RenderStyledLines(const std::vector<std::string>& lines,
                                           const termui::Style& style) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  // One line out for each line in, so a caller's line indexes stay valid.
  for (const std::string& l : lines) out.push_back(PanelBlank(l) ? l : style.Render(l));
  return out;
}

std::vector<std::string> CompactFooterLines(std::vector<std::string> lines, int height) {
  if (height <= 0) return {};
  const size_t h = static_cast<size_t>(height);
  // Only as many blanks go as the height demands: {"", "", "keys"} at height 2 becomes {"",
  // "keys"}. The index stays in range because the loop needs more than h lines left, and h is at
  // least 1.
  size_t blank = 0;
  while (lines.size() - blank > h && PanelBlank(lines[blank])) ++blank;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(blank));
  if (lines.size() > h) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(h));
  return lines;
}

std::vector<std::string> FitHintLines(const std::vector<std::string>& lines, int width) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (termui::StringWidth(line) <= width) {
      out.push_back(line);
      continue;
    }
    // A line of nothing but spaces yields npos, which the min turns into the line's length; the
    // line then comes out as its indent alone.
    const size_t start = std::min(line.find_first_not_of(' '), line.size());
    const std::string indent = line.substr(0, start);
    std::string row = indent;
    size_t at = start;
    while (at < line.size()) {
      // Two spaces end a hint, so single spaces inside one, as in "Enter confirm", stay. At width
      // 20, "  Enter confirm  Esc cancel" would need 15 + 2 + 10 = 27 columns and becomes two
      // rows. A hint wider than the width gets a row to itself, uncut.
      size_t end = line.find("  ", at);
      if (end == std::string::npos) end = line.size();
      const std::string_view hint(line.data() + at, end - at);
      if (row.size() > indent.size() &&
          termui::StringWidth(row) + 2 + termui::StringWidth(hint) > width) {
        out.push_back(std::move(row));
        row = indent;
      }
      if (row.size() > indent.size()) row += "  ";
      row += hint;
      at = std::min(line.find_first_not_of(' ', end), line.size());
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::string HighlightDynamicValue(std::string_view line, std::string_view value,
                                  const PanelTheme& theme) {
  // Searching for an empty value would match at 0, so it is turned into "not found" here.
  const size_t at = value.empty() ? std::string_view::npos : line.find(value);
  if (at == std::string_view::npos) return theme.text_secondary.Render(line);
  std::string out;
  if (at > 0) out = theme.text_secondary.Render(line.substr(0, at));
  out += theme.action_selected.Render(value);
  if (at + value.size() < line.size()) {
    out += theme.text_secondary.Render(line.substr(at + value.size()));
  }
  return out;
}

std::vector<std::string> WrapUnderIndent(const std::string& line, int width) {
  width = std::max(1, width);
  if (termui::StringWidth(line) <= width) return {line};
  const std::string plain = termui::StripAnsi(line);
  int indent = static_cast<int>(std::min(plain.find_first_not_of(' '), plain.size()));
  // Room for a few characters beside the indent, or none at all.
  if (width - indent < 8) indent = 0;
  // The indent was measured without escapes, but the prefix must be cut from the raw line. If an
  // escape comes before the spaces, this is 0 and the first piece keeps its indent inside the body
  // instead of getting it twice.
  const size_t raw_lead = std::min(line.find_first_not_of(' '), line.size());
  const std::string_view lead(line.data(), std::min(raw_lead, static_cast<size_t>(indent)));
  std::vector<std::string> out;
  const std::string body = line.substr(lead.size());
  for (std::string& piece : termui::SplitLines(termui::WordWrap(body, width - indent))) {
    out.push_back((out.empty() ? std::string(lead) : std::string(static_cast<size_t>(indent), ' ')) +
                  piece);
  }
  // A piece the wrap could not bring under the width (a wide character in
  // one column) is cut: no line leaves the block's columns.
  for (std::string& l : out) {
    if (termui::StringWidth(l) > width) l = termui::Cut(l, width);
  }
  return out;
}

std::string CutToWidth(const std::string& line, int width) {
  width = std::max(1, width);
  if (termui::StringWidth(line) <= width) return line;
  return termui::Truncate(line, width, "…");
}

std::vector<std::string> WindowLines(std::vector<std::string> lines, int focus, int rows,
                                     int width, const PanelTheme& theme) {
  const int n = static_cast<int>(lines.size());
  if (rows <= 0) return {};
  if (n <= rows) return lines;
  // Turns -1 into the first line. The bounds are valid because n exceeds rows, which is at least
  // 1.
  focus = std::clamp(focus, 0, n - 1);
  if (rows < 3) {
    const int start = std::clamp(focus - (rows - 1), 0, n - rows);
    return {lines.begin() + start, lines.begin() + start + rows};
  }
  // The lines shown between the hint rows, from `start`.
  auto body = [&](int start) {
    int b = rows - (start > 0 ? 1 : 0);
    if (start + b < n) --b;
    return b;
  };
  int start = 0;
  for (int i = 0; i < 3; ++i) {
    if (focus >= start + body(start)) start = focus - body(start) + 1;
  }
  // At the end, the window is filled from the bottom.
  if (start + body(start) >= n) start = std::max(0, std::min(start, n - body(start)));
  const int shown = body(start);
  std::vector<std::string> out;
  auto hint = [&](const std::string& text) {
    return theme.text_muted.Render(CutToWidth(text, width));
  };
  if (start > 0) out.push_back(hint(i18n::T("scroll.more_above", start)));
  for (int i = start; i < start + shown; ++i) out.push_back(std::move(lines[static_cast<size_t>(i)]));
  if (start + shown < n) {
    out.push_back(hint(i18n::T("scroll.more_below", n - start - shown)));
  }
  return out;
}

// Returns a reference into `theme`, which must outlive its use. The names are matched exactly,
// case included.
const termui::Style& PanelStatusStyle(PanelStatus status, const PanelTheme& theme) {
  if (status == "danger") return theme.status_danger;
  if (status == "success") return theme.status_success;
  if (status == "warning") return theme.status_warning;
  return theme.text_secondary;
}

std::string PanelStatusDot(PanelStatus status, const PanelTheme& theme) {
  return PanelStatusStyle(status, theme).Render("●");
}

}  // namespace zedod::cli::tui::panel
