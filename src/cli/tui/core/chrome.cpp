/*
 * Draws the rules above and below the input box and shortens token counts and long texts to fit.
 * Both borders follow the same course: clean the texts, measure them in terminal cells, then fill
 * what is left with rule so that the line comes to `width` + 2 cells. Cleaning has to come before
 * measuring, because it can change how wide a text is. The functions share nothing but one
 * constant grey style.
 */
#include "cli/tui/core/chrome.h"

#include <fmt/format.h>

#include "cli/tui/textwidth/textwidth.h"
#include "platform/termui/style.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

namespace termui = platform::termui;

// Built on the first call and never changed afterwards; C++ makes that initialisation safe when
// threads race for it.
const termui::Style& GreyItems() {
  static const termui::Style s =
      termui::Style().Foreground(termui::Color::Adaptive("#999999", "#888888"));
  return s;
}

std::string Rule(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "─";
  return out;
}

// Width of the joined items without building the string: each " · " between two items adds 3
// cells, so items of 4 and 5 cells take 4 + 5 + 3 = 12. Must agree with the separator in
// JoinItems.
int ItemsWidth(const std::vector<std::string>& items) {
  int w = 0;
  for (const std::string& s : items) w += termui::StringWidth(s);
  return w + 3 * (items.empty() ? 0 : static_cast<int>(items.size()) - 1);
}

std::string JoinItems(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : " · ") + s;
  return out;
}

}  // namespace

std::string BuildInputTopBorder(int width, std::vector<std::string> left,
                                std::vector<std::string> right, const termui::Color& rule) {
  const termui::Style rs = termui::Style().Foreground(rule);
  for (std::string& s : left) s = termui::Sanitize(s);
  for (std::string& s : right) s = termui::Sanitize(s);
  // Left items cost 3 cells beyond their text (a rule cell and two spaces), and so do right ones.
  // The extra 1 on the right-hand side reserves the shortest middle rule. Left 10 and right 5 need
  // 13 + 9 = 22.
  auto need = [&] {
    const int l = left.empty() ? 0 : ItemsWidth(left) + 3;
    const int r = right.empty() ? 1 : ItemsWidth(right) + 4;
    return l + r;
  };
  while ((!left.empty() || !right.empty()) && width < need()) {
    if (!right.empty()) {
      right.pop_back();
    } else {
      left.pop_back();
    }
  }
  if (left.empty() && right.empty()) return rs.Render(Rule(std::max(0, width) + 2));
  const int lw = left.empty() ? 0 : ItemsWidth(left) + 3;
  const int rw = right.empty() ? 0 : ItemsWidth(right) + 3;
  std::string out = rs.Render("─");
  if (!left.empty()) out += rs.Render("─") + " " + GreyItems().Render(JoinItems(left)) + " ";
  // With width 22, left 10 and right 5 this is 22 - 13 - 8 = 1 cell, and the line comes to 1 + 13
  // + 1 + 8 + 1 = 24 cells.
  out += rs.Render(Rule(std::max(1, width - lw - rw)));
  if (!right.empty()) out += " " + GreyItems().Render(JoinItems(right)) + " " + rs.Render("─");
  out += rs.Render("─");
  return out;
}

std::string BuildInputBottomBorder(int width, std::string_view label, const termui::Color& rule) {
  const termui::Style rs = termui::Style().Foreground(rule);
  const std::string safe = termui::Sanitize(label);
  const int lw = termui::StringWidth(safe);
  if (safe.empty() || lw + 4 >= width) return rs.Render(Rule(std::max(0, width) + 2));
  // For width 20 and a 5-cell label: 13 cells of rule, a space, the label, a space and 2 cells of
  // rule make 22.
  return rs.Render(Rule(1 + width - lw - 3)) + " " + GreyItems().Render(safe) + " " +
         rs.Render("──");
}

std::string FormatTokensShort(long long count) {
  // Keeps one decimal and drops it when it is zero: 2340000 gives "2.3m", 3000 gives "3k".
  auto shortForm = [](double v, const char* unit) {
    std::string s = fmt::format("{:.1f}", v);
    if (s.ends_with(".0")) s.resize(s.size() - 2);
    return s + unit;
  };
  if (count >= 1000000) return shortForm(static_cast<double>(count) / 1e6, "m");
  if (count >= 1000) return shortForm(static_cast<double>(count) / 1e3, "k");
  return std::to_string(count);
}

std::string TruncateMid(std::string_view text, int max) {
  if (max <= 0) return {};
  if (termui::StringWidth(text) <= max) return std::string(text);
  if (max < 5) return std::string(text.substr(0, textwidth::PrefixWithin(text, max)));
  // For `max` 20 the head gets 17 / 3 = 5 cells and the tail 20 - 5 - 3 = 12.
  const int head = std::max(1, (max - 3) / 3);
  const int budget = max - head - 3;
  const std::vector<textwidth::Unit> units = textwidth::Units(text);
  size_t tail_start = text.size();
  int used = 0;
  // Collects whole units from the end backwards, so a wide character that no longer fits is left
  // out rather than split; the result may then be narrower than `max`.
  for (size_t i = units.size(); i-- > 0;) {
    if (used + units[i].width > budget) break;
    used += units[i].width;
    tail_start = units[i].pos;
  }
  return std::string(text.substr(0, textwidth::PrefixWithin(text, head))) + "..." +
         std::string(text.substr(tail_start));
}

}  // namespace zedod::cli::tui::core
