/*
 * Asks whether to delete or keep a worktree and turns the answering key into callbacks and a quit
 * command. The constructor reduces the path to its last component, Spec draws from that name and
 * the current choice, and Update moves the choice or answers. Index 0 of opts_ is delete and index
 * 1 is keep: the labels, the danger mark, the Enter branch and the preselected choice all rely on
 * that order.
 */
#include "cli/tui/panels/worktree_panel.h"

#include "cli/i18n/i18n.h"
#include "cli/tui/panel/blocks.h"
#include "platform/termui/commands.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

// `text` without its leading line breaks, split into lines (trailing
// breaks dropped).
std::vector<std::string> WorktreeTextLines(std::string_view text) {
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Text made of line breaks alone gives no lines at all.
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
  // "/a/b/" has become "/a/b" here and gives "b"; a path without a slash is taken whole. The loop
  // above spares a lone "/", which then gives an empty name.
  const size_t slash = path.find_last_of('/');
  wt_name_ = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<std::string> WorktreeCleanupPanel::BodyLines() const {
  // The name is sanitized before it goes into the text, so a line break within it can't split the
  // line in two.
  std::vector<std::string> out =
      WorktreeTextLines(i18n::T("worktree.name", platform::termui::SanitizeLine(wt_name_)));
  for (std::string& l : WorktreeTextLines(i18n::T("worktree.question"))) out.push_back(l);
  return out;
}

termui::Cmd WorktreeCleanupPanel::Update(const termui::Msg& msg) {
  const auto* key = msg.As<termui::KeyMsg>();
  if (key == nullptr || key->paste) return nullptr;
  auto call = [](const std::function<void()>& f) {
    if (f) f();
  };
  // A key that moves the selection is used up here, so the switch below sees only the others.
  if (panel::MoveOptionSelection(*key, choice_, static_cast<int>(opts_.size()))) return nullptr;
  switch (key->type) {
    case termui::KeyType::kEnter:
      call(dismiss_);
      // The answer's callback runs after the dismissal; the tests check this order.
      call(choice_ == 0 ? on_delete_ : on_keep_);
      return termui::Quit();
    case termui::KeyType::kCtrlC:
      call(dismiss_);
      // Ctrl+C doesn't look at choice_: it keeps the worktree even with "Delete" selected.
      call(on_keep_);
      return termui::Quit();
    case termui::KeyType::kEsc:
      call(dismiss_);
      return nullptr;
    default:
      return nullptr;
  }
}

panel::PanelSpec WorktreeCleanupPanel::Spec(const panel::PanelContext&) {
  panel::PanelSpec spec = panel::NewPanelSpec("selector", {});
  spec.blocks.push_back(panel::NewBodyBlock(BodyLines(), true));
  std::vector<panel::PanelOption> options;
  for (size_t i = 0; i < opts_.size(); ++i) {
    options.push_back(panel::PanelOption{.label = opts_[i], .danger = i == 0});
  }
  spec.blocks.push_back(panel::NewOptionListBlock(std::move(options), choice_, spec.theme.options));
  std::vector<std::string> footer{""};
  for (std::string& l : WorktreeTextLines(i18n::T("worktree.footer"))) footer.push_back(l);
  spec.blocks.push_back(panel::NewFooterBlock(std::move(footer)));
  return spec;
}

}  // namespace zedod::cli::tui::core
