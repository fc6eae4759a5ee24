#include "cli/tui/panel/text.h"

#include "platform/termui/text.h"

namespace zedod::cli::tui::panel {

namespace {

bool PanelBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> PanelTextLines(std::string_view text) {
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
  for (const std::string& l : lines) out.push_back(PanelBlank(l) ? l : style.Render(l));
  return out;
}

std::vector<std::string> CompactFooterLines(std::vector<std::string> lines, int height) {
  if (height <= 0) return {};
  const size_t h = static_cast<size_t>(height);
  size_t blank = 0;
  while (lines.size() - blank > h && PanelBlank(lines[blank])) ++blank;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(blank));
  if (lines.size() > h) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(h));
  return lines;
}

std::string HighlightDynamicValue(std::string_view line, std::string_view value,
                                  const PanelTheme& theme) {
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
