// Remote-channel prompts, clipboard pictures, the worktree clean-up panel
// and the dispatch of these and the other waiting-input messages.
#include "cli/tui/core/session_inputs.h"

#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/core/async_inputs.h"
#include "cli/tui/core/channel.h"
#include "cli/tui/core/images.h"
#include "cli/tui/core/local_shell.h"
#include "cli/tui/panel/blocks.h"
#include "platform/termui/commands.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

panel::PanelSpec WorktreeCleanupPanel::Spec(const panel::PanelContext& ctx) {
  const size_t slash = path_.find_last_of('/');
  const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  std::string text = i18n::T("worktree.name", platform::termui::SanitizeLine(name));
  text += i18n::T("worktree.question");
  text += std::string(delete_selected ? "  > " : "    ") + i18n::T("worktree.delete") + "\n";
  text += std::string(delete_selected ? "    " : "  > ") + i18n::T("worktree.keep");
  text += i18n::T("worktree.footer");
  std::vector<std::string> lines = panel::PanelTextLines(text);
  for (std::string& l : lines) l = platform::termui::Truncate(l, std::max(1, ctx.width));
  return panel::NewPanelSpec("selector", {panel::NewRawBodyBlock(std::move(lines), true)});
}

termui::Cmd WorktreeCleanupPanel::Update(const termui::Msg& msg) {
  const auto* key = msg.As<termui::KeyMsg>();
  if (key == nullptr) return nullptr;
  switch (key->type) {
    case termui::KeyType::kUp:
    case termui::KeyType::kDown:
    case termui::KeyType::kTab:
      delete_selected = !delete_selected;
      return nullptr;
    case termui::KeyType::kEnter:
    case termui::KeyType::kCtrlC: {
      const bool del = key->type == termui::KeyType::kEnter && delete_selected;
      Callbacks callbacks = callbacks_;  // dismissing may end this panel
      if (callbacks.dismiss) callbacks.dismiss();
      return callbacks.choose ? callbacks.choose(del) : nullptr;
    }
    case termui::KeyType::kEsc: {
      Callbacks callbacks = callbacks_;
      if (callbacks.dismiss) callbacks.dismiss();
      return nullptr;
    }
    default:
      return nullptr;
  }
}

void Model::ShowWorktreeCleanupPanel() {
  WorktreeCleanupPanel::Callbacks callbacks;
  callbacks.choose = [this](bool delete_worktree) {
    if (worktree != nullptr) worktree->delete_on_exit = delete_worktree;
    return termui::Quit();
  };
  callbacks.dismiss = [this] {
    if (active_panel == worktree_panel_) active_panel = nullptr;
    worktree_panel_ = nullptr;
  };
  worktree_panel_ =
      std::make_shared<WorktreeCleanupPanel>(worktree ? worktree->path : "", std::move(callbacks));
  active_panel = worktree_panel_;
}

bool Model::WantsWorktreeCleanup() const { return worktree != nullptr && !worktree->path.empty(); }

std::optional<termui::Cmd> Model::HandleWorktreeKey(const termui::KeyMsg& key) {
  if (!worktree_panel_ || active_panel != worktree_panel_) return std::nullopt;
  const std::shared_ptr<Panel> shown = worktree_panel_;  // it may close itself
  return shown->Update(key);                             // the panel owns the keys while it is open
}

termui::Cmd Model::HandleClipboardImage(const ClipboardImageMsg& m) {
  composer.HandleClipboardImage(m);  // a failed read is dropped silently
  return nullptr;
}

std::optional<termui::Cmd> Model::HandleSessionInput(const termui::Msg& msg) {
  if (const auto* a = msg.As<AsyncInputMsg>()) return HandleAsyncInput(*a);
  if (const auto* b = msg.As<LocalBashResultMsg>()) return HandleLocalBashResult(*b);
  if (const auto* c = msg.As<ClipboardImageMsg>()) return HandleClipboardImage(*c);
  return std::nullopt;
}

termui::Cmd ReadClipboardImageCmd() {
  return [] {
    ClipboardImageMsg out;
    if (auto img = TryLoadClipboardImage()) {
      out.img = std::move(*img);
    } else {
      out.err = img.error();
    }
    return termui::Msg(std::move(out));
  };
}

}  // namespace zedod::cli::tui::core
