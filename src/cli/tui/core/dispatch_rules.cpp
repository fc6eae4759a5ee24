// The composer key rules and the algorithms of the two that move queued
// messages: taking the last one back for editing and queueing the box for
// the next turn.
#include "cli/tui/core/dispatch_rules.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "cli/tui/core/images.h"
#include "cli/tui/core/keymap.h"
#include "cli/tui/core/model.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;
using termui::KeyType;

namespace dispatch_detail {

bool IsPanelOpen(const Model& m) { return m.active_panel != nullptr; }
bool ComposerEmpty(const Model& m) { return m.input.Value().empty(); }

// The last element of each image's path, in order.
std::vector<std::string> ImageNames(const std::vector<PendingImage>& imgs) {
  std::vector<std::string> out;
  out.reserve(imgs.size());
  for (const PendingImage& img : imgs) {
    const size_t slash = img.path.find_last_of('/');
    out.push_back(slash == std::string::npos ? img.path : img.path.substr(slash + 1));
  }
  return out;
}

// ---- 1. edit_last_queued ----

bool MatchEditLastQueued(const Model& m, const termui::KeyMsg& key) {
  return MatchesEditLastQueuedKey(key, m.app().EditLastQueuedKey()) &&
         !m.content.QueuedMessages().empty() && ComposerEmpty(m) && m.editing_queued_id.empty();
}

ComposerRuleOutcome ApplyEditLastQueued(Model& m, const termui::KeyMsg&) {
  std::optional<PendingInterject> q = m.content.MarkLastQueuedMessageEditing();
  if (!q) return {nullptr, true};
  m.editing_queued_id = q->id;
  // The typed text goes back with the paste entries it was queued with, so
  // its placeholders still stand for the pasted texts. When those entries
  // do not give back the text that was queued (an interjection moved to
  // the queue keeps none), the expanded text goes back instead: what the
  // agent gets never loses a paste.
  PastedTextState carried;
  carried.Restore(q->pastes);
  if (carried.ExpandAll(q->display_text) == q->expanded_text) {
    m.input.SetValue(q->display_text);
    m.pastes.Restore(q->pastes);
  } else {
    m.input.SetValue(q->expanded_text);
    m.pastes.Clear();
  }
  if (!q->images.empty()) {
    m.images = q->images;
    int highest = 0;
    for (const PendingImage& img : m.images) highest = std::max(highest, img.index);
    m.image_counter = highest;
  }
  m.AdjustInputHeight();
  return {nullptr, true};
}

// ---- 2. ctrlc_pending_reset ----

bool MatchCtrlCPendingReset(const Model& m, const termui::KeyMsg& key) {
  return key.type != KeyType::kCtrlC && m.ctrl_c_pending;
}

ComposerRuleOutcome ApplyCtrlCPendingReset(Model& m, const termui::KeyMsg&) {
  m.ctrl_c_pending = false;
  return {nullptr, false};
}

// ---- 3. panel_delegate ----

bool MatchPanelDelegate(const Model& m, const termui::KeyMsg&) { return IsPanelOpen(m); }

ComposerRuleOutcome ApplyPanelDelegate(Model& m, const termui::KeyMsg& key) {
  return {m.DelegateKeyToPanel(key), true};
}

// ---- 4. image_select_mode ----

bool MatchImageSelect(const Model& m, const termui::KeyMsg&) { return m.img_select_idx >= 0; }

ComposerRuleOutcome ApplyImageSelect(Model& m, const termui::KeyMsg& key) {
  const int n = static_cast<int>(m.images.size());
  switch (key.type) {
    case KeyType::kCtrlC:
      m.img_select_idx = -1;
      m.ctrl_c_pending = true;
      return {m.CtrlCResetTick(), true};
    case KeyType::kLeft:
      m.img_select_idx = std::max(0, m.img_select_idx - 1);
      return {nullptr, true};
    case KeyType::kRight:
      m.img_select_idx = std::clamp(m.img_select_idx + 1, 0, std::max(0, n - 1));
      return {nullptr, true};
    case KeyType::kDown:
    case KeyType::kEsc:
      m.img_select_idx = -1;
      return {nullptr, true};
    case KeyType::kBackspace:
    case KeyType::kDelete:
      if (m.img_select_idx < n) m.images.erase(m.images.begin() + m.img_select_idx);
      if (m.images.empty()) {
        m.img_select_idx = -1;
      } else if (m.img_select_idx >= static_cast<int>(m.images.size())) {
        m.img_select_idx = static_cast<int>(m.images.size()) - 1;
      }
      return {nullptr, true};
    default:
      m.img_select_idx = -1;
      return {nullptr, false};
  }
}

// ---- 5. bracketed_paste ----

bool MatchBracketedPaste(const Model&, const termui::KeyMsg& key) { return key.paste; }

ComposerRuleOutcome ApplyBracketedPaste(Model& m, const termui::KeyMsg& key) {
  const std::string text = key.Text();
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    return {ReadClipboardImageCmd(), true};  // a blank paste: the clipboard's picture
  }
  // A pasted or dragged image path attaches the image instead of its text.
  if (auto img = TryLoadImage(text, m.app().HomeDir())) {
    img->index = ++m.image_counter;
    m.images.push_back(std::move(*img));
    return {nullptr, true};
  }
  termui::Cmd cmd = m.input.Update(termui::Msg(key));
  m.AdjustInputHeight();
  return {std::move(cmd), true};
}

// ---- 6, 7. clipboard pictures ----

bool MatchCtrlV(const Model&, const termui::KeyMsg& key) { return key.type == KeyType::kCtrlV; }

// Alt+V stands in for Ctrl+V only in Windows terminals, which keep Ctrl+V
// for their own paste; never on this platform.
bool MatchWinAltV(const Model&, const termui::KeyMsg&) { return false; }

ComposerRuleOutcome ApplyClipboardImage(Model&, const termui::KeyMsg&) {
  return {ReadClipboardImageCmd(), true};
}

// ---- 8. ctrl_g_voice_toggle ----

bool MatchVoiceToggle(const Model& m, const termui::KeyMsg& key) {
  // The session hands the model a voice runtime only when voice input is on.
  return key.type == KeyType::kCtrlG && m.voice != nullptr && !m.running && !IsPanelOpen(m) &&
         !m.bash_mode;
}

ComposerRuleOutcome ApplyVoiceToggle(Model& m, const termui::KeyMsg&) {
  return {m.ToggleVoiceRecording(), true};
}

// ---- 9. shift_tab_cycle_mode ----

bool MatchShiftTab(const Model& m, const termui::KeyMsg& key) {
  return key.type == KeyType::kShiftTab && !m.running && !IsPanelOpen(m);
}

ComposerRuleOutcome ApplyShiftTab(Model& m, const termui::KeyMsg&) {
  return {m.CycleInputMode(), true};
}

// ---- 10. tab_queue_for_next_turn ----

bool MatchTabQueue(const Model& m, const termui::KeyMsg& key) {
  return key.type == KeyType::kTab && m.running && m.suggestion.count == 0;
}

ComposerRuleOutcome ApplyTabQueue(Model& m, const termui::KeyMsg&) {
  const std::string text = TrimmedComposer(m);
  const std::string expanded = m.pastes.ExpandAll(text);
  std::vector<PendingImage> imgs = std::move(m.images);
  m.images.clear();
  m.img_select_idx = -1;
  if (expanded.empty() && imgs.empty()) return {nullptr, true};
  if (!m.editing_queued_id.empty()) {
    // The edited entry gives way: the new one goes to the end.
    m.content.RemoveQueuedMessage(std::exchange(m.editing_queued_id, {}));
  }
  PendingInterject p;
  p.id = NextQueuedMessageID();
  p.display_text = text;
  p.expanded_text = expanded;
  p.image_names = ImageNames(imgs);
  p.images = std::move(imgs);
  p.pastes = m.pastes.Snapshot();
  m.content.AddQueuedMessage(std::move(p));
  m.pastes.Clear();
  m.input.Reset();
  m.AdjustInputHeight();
  return {nullptr, true};
}

// ---- 11. tab_accept_suggestion ----

bool MatchTabAccept(const Model& m, const termui::KeyMsg& key) {
  return key.type == KeyType::kTab && (!m.running || m.suggestion.count > 0);
}

ComposerRuleOutcome ApplyTabAccept(Model& m, const termui::KeyMsg&) {
  if (m.suggestion.count > 0 && m.CompleteSlashCommand()) return {nullptr, true};
  if (!m.running && TransitionAcceptAISuggestion(m)) return {nullptr, true};
  return {nullptr, false};
}

// ---- 12 to 14. bash mode ----

bool MatchBang(const Model& m, const termui::KeyMsg& key) {
  return key.type == KeyType::kRunes && key.runes == U"!" && !key.paste && !key.alt && !m.running;
}

ComposerRuleOutcome ApplyBang(Model& m, const termui::KeyMsg&) {
  if (!TrimmedComposer(m).empty()) return {nullptr, false};  // typed into the text
  if (m.bash_mode) {
    m.ExitBashMode();
  } else {
    m.EnterBashMode();
  }
  return {nullptr, true};
}

bool MatchBashBackspace(const Model& m, const termui::KeyMsg& key) {
  return (key.type == KeyType::kBackspace || key.type == KeyType::kDelete) && m.bash_mode &&
         ComposerEmpty(m);
}

bool MatchBashEsc(const Model& m, const termui::KeyMsg& key) {
  return key.type == KeyType::kEsc && m.bash_mode && !m.running;
}

ComposerRuleOutcome ApplyExitBash(Model& m, const termui::KeyMsg&) {
  m.ExitBashMode();
  return {nullptr, true};
}

// ---- 15. tip_digit_shortcut ----

bool MatchTipDigit(const Model& m, const termui::KeyMsg&) {
  return m.shown_tip.has_value() && m.running;
}

ComposerRuleOutcome ApplyTipDigit(Model& m, const termui::KeyMsg& key) {
  TipKeyOutcome out = TransitionDismissTipForKey(m, key);
  if (!out.handled) return {nullptr, false};
  if (!out.action) return {nullptr, true};
  // A tip's action may wait on the network: it runs on a worker of its
  // own and reports back, if at all, through the UI queue.
  return {[action = std::move(out.action)] {
            action();
            return termui::Msg();
          },
          true};
}

constexpr std::array<ComposerKeyRule, 15> kComposerKeyRules = {{
    {"edit_last_queued", MatchEditLastQueued, ApplyEditLastQueued},
    {"ctrlc_pending_reset", MatchCtrlCPendingReset, ApplyCtrlCPendingReset},
    {"panel_delegate", MatchPanelDelegate, ApplyPanelDelegate},
    {"image_select_mode", MatchImageSelect, ApplyImageSelect},
    {"bracketed_paste", MatchBracketedPaste, ApplyBracketedPaste},
    {"ctrl_v_clipboard_image", MatchCtrlV, ApplyClipboardImage},
    {"win_alt_v_clipboard_image", MatchWinAltV, ApplyClipboardImage},
    {"ctrl_g_voice_toggle", MatchVoiceToggle, ApplyVoiceToggle},
    {"shift_tab_cycle_mode", MatchShiftTab, ApplyShiftTab},
    {"tab_queue_for_next_turn", MatchTabQueue, ApplyTabQueue},
    {"tab_accept_suggestion", MatchTabAccept, ApplyTabAccept},
    {"bang_toggle_bash", MatchBang, ApplyBang},
    {"bash_exit_on_empty_backspace", MatchBashBackspace, ApplyExitBash},
    {"bash_exit_on_esc", MatchBashEsc, ApplyExitBash},
    {"tip_digit_shortcut", MatchTipDigit, ApplyTipDigit},
}};

std::atomic<uint64_t> queued_message_seq{0};

}  // namespace dispatch_detail

std::span<const ComposerKeyRule> ComposerKeyRules() { return dispatch_detail::kComposerKeyRules; }

std::string NextQueuedMessageID() {
  return "tui-queued-" + std::to_string(++dispatch_detail::queued_message_seq);
}

ComposerKeyResult Model::ApplyComposerKeyRules(const termui::KeyMsg& key) {
  ComposerKeyResult out;
  for (const ComposerKeyRule& rule : ComposerKeyRules()) {
    if (!rule.match(*this, key)) continue;
    ComposerRuleOutcome r = rule.apply(*this, key);
    if (r.consumed) {
      out.cmd = std::move(r.cmd);
      out.consumed = true;
      return out;
    }
    if (r.cmd) out.others.push_back(std::move(r.cmd));
  }
  return out;
}

termui::Cmd Model::DelegateKeyToPanel(const termui::KeyMsg& key) {
  const bool worktree = worktree_panel_ != nullptr && active_panel == worktree_panel_;
  const bool workspace = workspace_panel_ != nullptr && active_panel == workspace_panel_;
  termui::KeyMsg k = key;
  // Ctrl+C closes a panel as Esc does; the workspace choice and the
  // worktree question give it a meaning of their own.
  if (k.type == KeyType::kCtrlC && !worktree && !workspace) k = termui::KeyMsg{.type = KeyType::kEsc};
  if (worktree) return HandleWorktreeKey(k).value_or(nullptr);
  const termui::Msg msg(k);
  if (auto prompt = UpdatePrompts(msg)) return std::move(*prompt);
  return active_panel->Update(msg);
}

}  // namespace zedod::cli::tui::core
