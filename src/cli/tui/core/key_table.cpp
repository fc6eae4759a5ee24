// The model's key table: what Ctrl+C, Ctrl+J, Enter, Ctrl+O, Esc, Up and
// Down do before a key reaches the prompt's text area.
#include <chrono>

#include "cli/tui/core/model.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::core {
namespace {

// How long a first Ctrl+C waits for the second one that quits.
constexpr auto kCtrlCWindow = std::chrono::seconds(1);

}  // namespace

// History receives this whole snapshot, so leaving a half-written prompt can keep its pasted text
// and images along with the words. The image counter is simply the number of pending images.
InputSnapshot Model::Snapshot() const {
  InputSnapshot s;
  s.text = input.Value();
  s.pastes = pastes.Snapshot();
  s.images.pending = images;
  s.images.counter = static_cast<int>(images.size());
  return s;
}

// Both the logical line and the wrapped row must be the first: on a first line that wraps into
// three rows, only row offset 0 counts.
bool Model::CursorOnFirstRow() const {
  return input.Line() == 0 && input.GetLineInfo().row_offset == 0;
}

// A last line wrapped into three rows passes only from offset 2, so Down still walks through the
// wrapped rows before it leaves the text.
bool Model::CursorOnLastRow() const {
  const auto info = input.GetLineInfo();
  return input.Line() == input.LineCount() - 1 && info.row_offset >= info.height - 1;
}

// The current input goes to the history with the request. If there is no entry in that direction,
// the prompt stays untouched; otherwise text, pastes and images are replaced together, and the
// image selection is dropped because its index belonged to the old list.
void Model::BrowseHistory(bool back) {
  const InputSnapshot current = Snapshot();
  auto [entry, ok] = back ? history.Up(current) : history.Down(current);
  if (!ok) return;
  input.SetValue(entry.text);
  pastes.Restore(entry.pastes);
  images = entry.images.pending;
  img_select_idx = -1;
}

void Model::CancelRunFromKey() {
  if (CancelLocalBash()) return;  // a local shell command, not a turn
  // Steers go into the queue before the run is cancelled, and a cancel_run callback, when set,
  // takes the place of CancelCurrentRun.
  content.MergeSteersIntoQueue();
  if (cancel_run) {
    cancel_run();
  } else {
    CancelCurrentRun();
  }
}

// An empty optional means the key was not taken and may go on to the text area; an empty Cmd means
// it was taken and nothing needs to run. The voice, worktree, bash mode and attachment handlers
// are asked in that order, and the first that answers ends the search, even for Ctrl+C.
std::optional<termui::Cmd> Model::HandleKey(const termui::KeyMsg& key) {
  using termui::KeyType;
  const bool panel = active_panel != nullptr;
  if (auto handled = HandleVoiceKey(key)) return handled;  // voice.cpp
  if (auto handled = HandleWorktreeKey(key)) return handled;
  if (auto handled = HandleBashModeKey(key)) return handled;
  if (auto handled = HandleAttachKey(key)) return handled;
  switch (key.type) {
    case KeyType::kCtrlC: {
      if (ctrl_c_pending) {
        ctrl_c_pending = false;
        if (WantsWorktreeCleanup()) {
          ShowWorktreeCleanupPanel();
          return termui::Cmd();
        }
        return termui::Quit();
      }
      // Cancelling a run does not arm the quit, so leaving the program afterwards still takes two
      // more presses.
      if (running) {
        CancelRunFromKey();
        return termui::Cmd();
      }
      ctrl_c_pending = true;
      // Every arming gets its own number, so the receiver of a late tick can tell it from the
      // timer of a newer first press.
      const CtrlCResetMsg reset{++ctrl_c_gen_};
      return termui::Tick(kCtrlCWindow, [reset](auto) { return termui::Msg(reset); });
    }
    case KeyType::kCtrlJ:
      if (!running && !panel) {
        input.InsertString("\n");
        AdjustInputHeight();
      }
      return termui::Cmd();
    case KeyType::kEnter:
      if (key.alt) {
        input.InsertString("\n");
        AdjustInputHeight();
        return termui::Cmd();
      }
      return Submit();
    case KeyType::kCtrlO: {
      const auto& tl = content.TaskList();
      if (!tl || tl->tasks.empty()) return std::nullopt;
      task_list_expanded = !task_list_expanded;
      tl->expanded = task_list_expanded;
      return termui::Cmd();
    }
    case KeyType::kEsc:
      // An open edit of a queued message takes Esc first, so that press does not also cancel the
      // run.
      if (!editing_queued_id.empty()) {
        RevertQueuedEdit();
        return termui::Cmd();
      }
      if (!running) return std::nullopt;
      CancelRunFromKey();
      return termui::Cmd();
    case KeyType::kDown:
      if (!panel && suggestion.count > 0 && CursorOnLastRow()) {
        suggestion.selected_idx = (suggestion.selected_idx + 1) % suggestion.count;
        return termui::Cmd();
      }
      if (running || panel) return termui::Cmd();
      if (!CursorOnLastRow()) return input.Update(termui::Msg(key));
      BrowseHistory(false);
      return termui::Cmd();
    case KeyType::kUp:
      if (!panel && suggestion.count > 0 && CursorOnFirstRow()) {
        // Adding count - 1 steps back without going negative: with three suggestions, index 0
        // gives (0 + 2) % 3 = 2, the last one.
        suggestion.selected_idx =
            (suggestion.selected_idx + suggestion.count - 1) % suggestion.count;
        return termui::Cmd();
      }
      if (running || panel) return termui::Cmd();
      if (!CursorOnFirstRow()) return input.Update(termui::Msg(key));
      // With images attached and none selected, Up selects the last image before it reaches the
      // history.
      if (!images.empty() && img_select_idx < 0) {
        img_select_idx = static_cast<int>(images.size()) - 1;
        return termui::Cmd();
      }
      BrowseHistory(true);
      return termui::Cmd();
    default:
      return std::nullopt;
  }
}

}  // namespace zedod::cli::tui::core
