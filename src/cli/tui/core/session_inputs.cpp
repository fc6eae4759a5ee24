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
#include "platform/termui/commands.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

// Builds the panel text afresh from path_ and delete_selected, so a flipped selection shows on the
// next draw.
std::string WorktreeCleanupPanel::View(int width, int height) {
  (void)width;
  (void)height;
  // Only the last path component is shown: "/tmp/wt" gives "wt", and a path without a slash is
  // used whole.
  const size_t slash = path_.find_last_of('/');
  const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  std::string out = i18n::T("worktree.name", platform::termui::Sanitize(name));
  out += i18n::T("worktree.question");
  // Both prefixes are four characters wide, so the labels stay in place when the marker moves.
  out += std::string(delete_selected ? "  > " : "    ") + i18n::T("worktree.delete") + "\n";
  out += std::string(delete_selected ? "    " : "  > ") + i18n::T("worktree.keep");
  out += i18n::T("worktree.footer");
  return out;
}

void Model::ShowWorktreeCleanupPanel() {
  worktree_panel_ = std::make_shared<WorktreeCleanupPanel>(worktree ? worktree->path : "");
  active_panel = worktree_panel_;
}

bool Model::WantsWorktreeCleanup() const { return worktree != nullptr && !worktree->path.empty(); }

// An empty optional means the key was not taken; an empty Cmd means it was taken and nothing has
// to run.
std::optional<termui::Cmd> Model::HandleWorktreeKey(const termui::KeyMsg& key) {
  // Both tests are needed: worktree_panel_ may still be set while another panel is the active one.
  if (!worktree_panel_ || active_panel != worktree_panel_) return std::nullopt;
  auto* panel = static_cast<WorktreeCleanupPanel*>(worktree_panel_.get());
  switch (key.type) {
    case termui::KeyType::kUp:
    case termui::KeyType::kDown:
    case termui::KeyType::kTab:
      panel->delete_selected = !panel->delete_selected;
      return termui::Cmd();
    case termui::KeyType::kEnter:
      // The choice is read before the two pointers are cleared, because `panel` is a raw pointer
      // into the object they keep alive.
      worktree->delete_on_exit = panel->delete_selected;
      active_panel = nullptr;
      worktree_panel_ = nullptr;
      return termui::Quit();
    case termui::KeyType::kCtrlC:
      // Ctrl+C keeps the worktree even when Delete is highlighted.
      worktree->delete_on_exit = false;
      active_panel = nullptr;
      worktree_panel_ = nullptr;
      return termui::Quit();
    case termui::KeyType::kEsc:
      active_panel = nullptr;  // the session goes on; the flag stays as it was
      worktree_panel_ = nullptr;
      return termui::Cmd();
    default:
      return termui::Cmd();  // the panel owns the keys while it is open
  }
}

std::optional<termui::Cmd> Model::HandleAttachKey(const termui::KeyMsg& key) {
  // An open panel comes first, so neither Ctrl+V nor a paste reaches the composer behind it.
  if (active_panel != nullptr) return std::nullopt;
  if (key.type == termui::KeyType::kCtrlV) return ReadClipboardImageCmd();
  if (!key.paste) return std::nullopt;
  // A pasted or dragged image path attaches the image instead of its text.
  return composer.HandlePaste(key);
}

termui::Cmd Model::HandleClipboardImage(const ClipboardImageMsg& m) {
  composer.HandleClipboardImage(m);  // a failed read is dropped silently
  return nullptr;
}

// Tries each message type in turn; an empty optional tells the caller that the message is none of
// these.
std::optional<termui::Cmd> Model::HandleSessionInput(const termui::Msg& msg) {
  if (const auto* a = msg.As<AsyncInputMsg>()) return HandleAsyncInput(*a);
  if (const auto* b = msg.As<LocalBashResultMsg>()) return HandleLocalBashResult(*b);
  if (const auto* c = msg.As<ClipboardImageMsg>()) return HandleClipboardImage(*c);
  return std::nullopt;
}

// Nothing is read here: the clipboard is read when the returned command runs, and the result comes
// back as a ClipboardImageMsg through HandleSessionInput.
termui::Cmd ReadClipboardImageCmd() {
  return [] {
    ClipboardImageMsg out;
    if (auto img = TryLoadClipboardImage()) {
      out.img = std::move(*img);
    } else {
      // A failure is sent as a message too, with err filled instead of img.
      out.err = img.error();
    }
    return termui::Msg(std::move(out));
  };
}

}  // namespace zedod::cli::tui::core
