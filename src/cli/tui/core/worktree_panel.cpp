/*
 * Asks whether to delete or keep a worktree and reports the answer through callbacks given at
 * construction. Update moves `choice_` and runs the callbacks, while View draws the same `choice_`
 * over `opts_`; both rely on index 0 being the delete option. Enter and Ctrl+C also quit the
 * program, whereas Esc just dismisses the panel.
 */
#include "cli/tui/core/worktree_panel.h"

#include <algorithm>

#include "cli/i18n/i18n.h"
#include "platform/termui/color.h"
#include "platform/termui/commands.h"
#include "platform/termui/style.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

// `text` without its leading line breaks, split into lines (trailing
// breaks dropped).
std::vector<std::string> WorktreeTextLines(std::string_view text) {
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Text made up of nothing but line breaks adds no line at all.
  if (text.empty()) return {};
  return platform::termui::SplitLines(text);
}

}  // namespace

WorktreeCleanupPanel::WorktreeCleanupPanel(std::string_view path, std::function<void()> on_delete,
                                           std::function<void()> on_keep,
                                           std::function<void()> dismiss)
    : opts_{i18n::T("worktree.delete"), i18n::T("worktree.keep")},
      on_delete_(std::move(on_delete)),
      on_keep_(std::move(on_keep)),
      dismiss_(std::move(dismiss)) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // With trailing slashes cut, "/a/wt/" gives "wt"; a path without a slash is taken whole, and "/"
  // gives an empty name.
  const size_t slash = path.find_last_of('/');
  wt_name_ = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<std::string> WorktreeCleanupPanel::BodyLines() const {
  std::vector<std::string> out =
      WorktreeTextLines(i18n::T("worktree.name", platform::termui::SanitizeLine(wt_name_)));
  for (std::string& l : WorktreeTextLines(i18n::T("worktree.question"))) out.push_back(l);
  return out;
}

termui::Cmd WorktreeCleanupPanel::Update(const termui::Msg& msg) {
  const auto* key = msg.As<termui::KeyMsg>();
  // Pasted input is dropped, so a paste can neither move the choice nor confirm a deletion.
  if (key == nullptr || key->paste) return nullptr;
  const int last = static_cast<int>(opts_.size()) - 1;
  // Calling an empty std::function throws, so this check lets a callback be left unset.
  auto call = [](const std::function<void()>& f) {
    if (f) f();
  };
  switch (key->type) {
    case termui::KeyType::kDown:
    case termui::KeyType::kTab:
      // The choice stops at either end instead of wrapping: with two options, Tab on index 1 stays
      // there.
      if (choice_ < last) ++choice_;
      return nullptr;
    case termui::KeyType::kUp:
    case termui::KeyType::kShiftTab:
      if (choice_ > 0) --choice_;
      return nullptr;
    case termui::KeyType::kEnter:
      call(dismiss_);
      call(choice_ == 0 ? on_delete_ : on_keep_);
      return termui::Quit();
    case termui::KeyType::kCtrlC:
      call(dismiss_);
      // Ctrl+C keeps the worktree even when delete is highlighted.
      call(on_keep_);
      return termui::Quit();
    case termui::KeyType::kEsc:
      call(dismiss_);
      return nullptr;
    default:
      return nullptr;
  }
}

std::string WorktreeCleanupPanel::View(int width, int height) {
  // Interim drawing until the panel framework draws specs.
  (void)height;
  static const termui::Style primary =
      termui::Style().Foreground(termui::Color::Adaptive("#1A1A1A", "#F5F5F4"));
  static const termui::Style selected =
      termui::Style().Bold().Foreground(termui::Color::Adaptive("#2563EB", "#60A5FA"));
  static const termui::Style danger =
      termui::Style().Bold().Foreground(termui::Color::Adaptive("#DC2626", "#F87171"));
  static const termui::Style help =
      termui::Style().Foreground(termui::Color::Adaptive("#4B5563", "#CBD5E1"));
  std::vector<std::string> lines;
  for (const std::string& l : BodyLines()) lines.push_back(primary.Render(l));
  lines.emplace_back();
  for (size_t i = 0; i < opts_.size(); ++i) {
    const bool sel = static_cast<int>(i) == choice_;
    // Delete turns red only while it is highlighted; otherwise it looks like any other unselected
    // row.
    const termui::Style& st = !sel ? primary : (i == 0 ? danger : selected);
    // An unselected row prints a space where the marker would be, so the labels stay aligned.
    lines.push_back("  " + st.Render(sel ? "›" : " ") + " " + st.Render(opts_[i]));
  }
  lines.emplace_back();
  for (const std::string& l : WorktreeTextLines(i18n::T("worktree.footer")))
    lines.push_back(help.Render(l));
  std::string out;
  // Leaves the last column free: width 80 cuts lines at 79 cells, and a width of 0 or 1 still
  // gives 1.
  const int w = std::max(1, width - 1);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += platform::termui::Truncate(lines[i], w, "");
  }
  return out;
}

}  // namespace zedod::cli::tui::core
