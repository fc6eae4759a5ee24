// The model's key table: what Ctrl+C, Ctrl+J, Enter, Ctrl+O, Esc, Up and
// Down do once no composer key rule took the key, before it reaches the
// prompt's text area.
#include <chrono>

#include "cli/tui/model/model.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::core {
namespace {

// How long a first Ctrl+C waits for the second one that quits.
constexpr auto kCtrlCWindow = std::chrono::seconds(1);

}  // namespace

// Each call raises the generation, and the timer's message keeps a copy of the new value. If a
// second window opens with generation 2, the first timer still carries 1 and cannot close it.
termui::Cmd Model::CtrlCResetTick() {
  const CtrlCResetMsg reset{++ctrl_c_gen_};
  return termui::Tick(kCtrlCWindow, [reset](auto) { return termui::Msg(reset); });
}

InputSnapshot Model::Snapshot() const { return composer.Snapshot(composer.Value()); }

// The current input goes along with the request, so Down can bring back the draft that Up
// replaced. At either end of the history `ok` is false and the composer keeps its text.
void Model::BrowseHistory(bool back) {
  const InputSnapshot current = Snapshot();
  auto [entry, ok] = back ? history.Up(current) : history.Down(current);
  if (!ok) return;
  composer.Restore(entry);
}

void Model::CancelRunFromKey() {
  if (CancelLocalBash()) return;  // a local shell command, not a turn
  // Has to come before the cancel: interjections the turn has not consumed move behind the prompts
  // already queued, so q1 with steers s1 and s2 becomes q1, s1, s2.
  content.MergeSteersIntoQueue();
  if (cancel_run) {
    cancel_run();
  } else {
    CancelCurrentRun();
  }
}

// An empty command means the key was used up with nothing to run; nullopt passes it on to the text
// area.
std::optional<termui::Cmd> Model::HandleKey(const termui::KeyMsg& key) {
  using termui::KeyType;
  const bool panel = active_panel != nullptr;
  if (auto handled = HandleVoiceKey(key)) return handled;  // voice.cpp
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
      // The press that cancels a run opens no exit window, so it does not count as the first of
      // the two that quit.
      if (running) {
        CancelRunFromKey();
        return termui::Cmd();
      }
      ctrl_c_pending = true;
      return CtrlCResetTick();
    }
    case KeyType::kCtrlJ:
      if (!running && !panel) composer.InsertString("\n");
      return termui::Cmd();
    case KeyType::kEnter:
      if (key.alt) {
        composer.InsertString("\n");
        return termui::Cmd();
      }
      if (composer.SwapTrailingBackslashForNewline()) return termui::Cmd();
      return Submit();
    case KeyType::kCtrlO: {
      const auto& tl = content.TaskList();
      if (!tl || tl->tasks.empty()) return std::nullopt;
      task_list_expanded = !task_list_expanded;
      tl->expanded = task_list_expanded;
      return termui::Cmd();
    }
    case KeyType::kEsc:
      // A queued prompt being edited takes Esc first, so the run goes on and only a later Esc
      // cancels it.
      if (!editing_queued_id.empty()) {
        RevertQueuedEdit();
        return termui::Cmd();
      }
      if (!running) return std::nullopt;
      CancelRunFromKey();
      return termui::Cmd();
    case KeyType::kDown:
      if (!panel && suggestion.count > 0 && composer.CursorOnLastDisplayRow()) {
        suggestion.selected_idx = (suggestion.selected_idx + 1) % suggestion.count;
        RebuildSuggestionHint();
        return termui::Cmd();
      }
      // With no suggestion to move to, the key is swallowed during a run or under a panel, leaving
      // text and history alone.
      if (running || panel) return termui::Cmd();
      if (!composer.CursorOnLastDisplayRow()) return composer.PassThroughKey(key);
      BrowseHistory(false);
      return termui::Cmd();
    case KeyType::kUp:
      if (!panel && suggestion.count > 0 && composer.CursorOnFirstDisplayRow()) {
        // Adding the count before subtracting keeps the index from going negative: with 3 entries,
        // 0 becomes (0 + 3 - 1) % 3 = 2.
        suggestion.selected_idx =
            (suggestion.selected_idx + suggestion.count - 1) % suggestion.count;
        RebuildSuggestionHint();
        return termui::Cmd();
      }
      if (running || panel) return termui::Cmd();
      if (!composer.CursorOnFirstDisplayRow()) return composer.PassThroughKey(key);
      if (composer.HasPendingImages() && !composer.IsInImageSelect()) {
        composer.EnterImageSelect();
        return termui::Cmd();
      }
      BrowseHistory(true);
      return termui::Cmd();
    default:
      return std::nullopt;
  }
}

}  // namespace zedod::cli::tui::core
