// Remote-channel prompts, clipboard pictures, the worktree clean-up panel
// and the dispatch of these and the other waiting-input messages.
#include "cli/tui/model/session_inputs.h"

#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/core/channel.h"
#include "cli/tui/core/images.h"
#include "cli/tui/model/async_inputs.h"
#include "cli/tui/model/local_shell.h"
#include "cli/tui/panel/blocks.h"
#include "cli/tui/panels/worktree_panel.h"
#include "platform/termui/commands.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

void Model::ShowWorktreeCleanupPanel() {
  WorktreeSession* tree = worktree;
  worktree_panel_ = std::make_shared<WorktreeCleanupPanel>(
      tree ? tree->path : "",
      [tree] {
        if (tree) tree->delete_on_exit = true;
      },
      [tree] {
        if (tree) tree->delete_on_exit = false;
      },
      [this] {
        if (active_panel == worktree_panel_) active_panel = nullptr;
        worktree_panel_ = nullptr;
        SetRunningLabel(DefaultRunningLabel());
      });
  active_panel = worktree_panel_;
}

bool Model::WantsWorktreeCleanup() const { return worktree != nullptr && !worktree->path.empty(); }

std::optional<termui::Cmd> Model::HandleWorktreeKey(const termui::KeyMsg& key) {
  if (!worktree_panel_ || active_panel != worktree_panel_) return std::nullopt;
  // The panel may close itself: keep it alive through its own Update.
  std::shared_ptr<Panel> keep = worktree_panel_;
  return static_cast<WorktreeCleanupPanel&>(*keep).Update(termui::Msg(key));
}

termui::Cmd Model::HandleClipboardImage(const ClipboardImageMsg& m) {
  // A read started in a panel's input comes back to the open panel.
  if (active_panel) {
    const std::shared_ptr<Panel> keep = active_panel;
    return keep->Update(termui::Msg(m));
  }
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
