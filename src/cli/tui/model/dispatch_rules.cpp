// The composer key rules and the algorithms of the two that move queued
// messages: taking the last one back for editing and queueing the box for
// the next turn.
#include "cli/tui/composer/dispatch_rules.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "cli/tui/core/keymap.h"
#include "cli/tui/model/model.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;
using termui::KeyType;

namespace dispatch_detail {

bool IsPanelOpen(const Model& m) { return m.active_panel != nullptr; }
bool ComposerEmpty(const Model& m) { return m.composer.Value().empty(); }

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
  InputSnapshot back = m.composer.Snapshot("");  // the box's own images stay
  if (carried.ExpandAll(q->display_text) == q->expanded_text) {
    back.text = q->display_text;
    back.pastes = q->pastes;
  } else {
    back.text = q->expanded_text;
    back.pastes = {};
  }
  m.composer.Restore(back);
  if (!q->images.empty()) m.composer.ReattachImages(q->images);
  m.composer.AdjustHeight();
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

bool MatchImageSelect(const Model& m, const termui::KeyMsg&) {
  return m.composer.IsInImageSelect();
}

ComposerRuleOutcome ApplyImageSelect(Model& m, const termui::KeyMsg& key) {
  if (key.type == KeyType::kCtrlC) {
    m.composer.ExitImageSelect();
    m.ctrl_c_pending = true;
    return {m.CtrlCResetTick(), true};
  }
  auto [cmd, consumed] = m.composer.HandleImageSelectKey(key);
  return {std::move(cmd), consumed};
}

// ---- 5. bracketed_paste ----

bool MatchBracketedPaste(const Model&, const termui::KeyMsg& key) { return key.paste; }

ComposerRuleOutcome ApplyBracketedPaste(Model& m, const termui::KeyMsg& key) {
  return {m.composer.HandlePaste(key), true};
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
  return key.type == KeyType::kCtrlG && m.VoiceEnabled() && !m.running && !IsPanelOpen(m) &&
         !m.composer.BashMode();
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
  const std::string expanded = m.composer.ExpandPastes(text);
  std::vector<PendingImage> imgs = m.composer.DrainImages();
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
  p.pastes = m.composer.Snapshot("").pastes;
  m.content.AddQueuedMessage(std::move(p));
  m.composer.ClearPastes();
  m.composer.ResetBuffer();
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
  if (m.composer.BashMode()) {
    m.ExitBashMode();
  } else {
    m.EnterBashMode();
  }
  return {nullptr, true};
}

bool MatchBashBackspace(const Model& m, const termui::KeyMsg& key) {
  return (key.type == KeyType::kBackspace || key.type == KeyType::kDelete) &&
         m.composer.BashMode() &&
         ComposerEmpty(m);
}

bool MatchBashEsc(const Model& m, const termui::KeyMsg& key) {
  return key.type == KeyType::kEsc && m.composer.BashMode() && !m.running;
}

ComposerRuleOutcome ApplyExitBash(Model& m, const termui::KeyMsg&) {
  m.ExitBashMode();
  return {nullptr, true};
}

// ---- 15. tip_digit_shortcut ----

bool MatchTipDigit(const Model& m, const termui::KeyMsg&) {
  return m.composer.HasTip() && m.running;
}

ComposerRuleOutcome ApplyTipDigit(Model& m, const termui::KeyMsg& key) {
  TipKeyOutcome out = TransitionDismissTipForKey(m, key);
  if (!out.handled) return {nullptr, false};
  if (!out.action) return {nullptr, true};
  // A tip's action may wait on the network: it runs on a worker of its
  // own and reports back, if at all, through the UI queue.
  return {TipActionCmd(std::move(out.action)), true};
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
  // Held for the call: a panel's key may close it, which drops the model's hold.
  const std::shared_ptr<Panel> panel = active_panel;
  return panel->Update(msg);
}

}  // namespace zedod::cli::tui::core
