// The conversation's content state and three small states of the text boxes.
//
// ContentState is the ordered block list with the count of blocks already
// in the scrollback, the task-list block (which doubles as the running
// indicator), the tool blocks still waiting for their results, the block
// receiving streamed text, and the three queues of text typed during a turn
// (interjections pending, queued for the next turn, rejected).
// PastedTextState holds the placeholders that stand for pasted text in a
// text box; InputHistoryState the prompt history browsed with Up and Down;
// SuggestionState the slash-command and next-action suggestions.
//
// Invariants of ContentState:
//   1. 0 <= committed_count <= blocks; only RemoveMessage, Clear and the
//      commit's swap touch the blocks before committed_count.
//   2. A plain block goes just before the task-list block and never below
//      committed_count; always-live blocks are appended at the end.
//   3. task_list is the task-list block added last, or null.
//
// THREAD-SAFETY: owned by the UI model; UI thread only, no locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/tui/conversation/blocks.h"
#include "cli/tui/conversation/message.h"

namespace zedod::cli::tui::core {

using conversation::MessagePtr;

struct PendingImage {
  std::string path;
  std::string media_type;
  std::string data;  // base64
  int index = 0;
};

struct PastedTextEntry {
  std::string placeholder;
  std::string text;
};
struct PasteSnapshot {
  std::vector<PastedTextEntry> entries;
  int counter = 0;
};

// Text typed during a turn.
struct PendingInterject {
  std::string id;
  std::string display_text;   // as typed, paste placeholders included
  std::string expanded_text;  // placeholders replaced by their text
  std::vector<std::string> image_names;
  std::vector<PendingImage> images;
  bool editing = false;  // being edited in the composer: not to be started
  // The box's paste entries when it was queued, so that taking the message
  // back for editing turns its placeholders into the pasted texts again.
  PasteSnapshot pastes;
};

class ContentState {
 public:
  // Places the block (see the invariants).
  void AddMessage(MessagePtr block);
  size_t Length() const { return messages_.size(); }
  // The last block that is not always live; null when none.
  MessagePtr LastMessage() const;
  void SwapMessages(size_t i, size_t j);

  // Seals the streaming assistant or thinking block; no block streams after.
  void SealCurrent();
  void AppendToLastAssistant(std::string_view text);
  void AppendToLastThinking(std::string_view text);
  void AppendToLastBashLocal(std::string_view text);

  std::shared_ptr<conversation::ToolMessage> AddToolMessage(std::string name, std::string id);
  std::shared_ptr<conversation::ToolMessage> GetToolMessage(const std::string& id) const;
  // Finishes a pending tool call; an unknown id does nothing.
  void FinishToolMessage(const std::string& id, std::string_view args_json, std::string_view output,
                         bool is_error, const nlohmann::json& metadata);
  // Finishes every pending tool call that is not done yet as failed with no
  // output (a turn that ended under them), so the commit can move past them;
  // forgets them all.
  void FailPendingTools();

  // Removes the first block that is this object; lowers committed_count when
  // it was committed. Its text stays in the scrollback.
  void RemoveMessage(const MessagePtr& block);

  void ShowRunningIndicator(std::string running_label, std::string idle_label);
  void HideRunningIndicator();

  void AddPendingSteer(PendingInterject p) { pending_steers_.push_back(std::move(p)); }
  void AddQueuedMessage(PendingInterject p) { queued_messages_.push_back(std::move(p)); }
  // A consumed interjection (pending, or rejected earlier) becomes a user
  // block; false when the id is unknown.
  bool CommitPendingInterject(const std::string& id);
  bool RejectPendingSteer(const std::string& id);
  void MergeSteersIntoQueue();
  std::optional<PendingInterject> PopQueuedRunnable();
  std::optional<PendingInterject> MarkLastQueuedMessageEditing();
  void UnmarkQueuedMessageEditing(const std::string& id);
  void RemoveQueuedMessage(const std::string& id);
  void ClearPending() { pending_steers_.clear(); }
  void ClearRejected() { rejected_steers_.clear(); }
  void Clear();

  const std::vector<MessagePtr>& Messages() const { return messages_; }
  size_t CommittedCount() const { return committed_count_; }
  // For the commit step and the full repaint only.
  void SetCommittedCount(size_t n) { committed_count_ = std::min(n, messages_.size()); }
  const std::shared_ptr<conversation::TaskListMessage>& TaskList() const { return task_list_; }
  const MessagePtr& CurrentStreaming() const { return current_streaming_; }
  const std::vector<PendingInterject>& PendingSteers() const { return pending_steers_; }
  const std::vector<PendingInterject>& QueuedMessages() const { return queued_messages_; }
  const std::vector<PendingInterject>& RejectedSteers() const { return rejected_steers_; }
  size_t PendingToolCount() const { return pending_tool_msgs_.size(); }

 private:
  std::vector<MessagePtr> messages_;
  std::map<std::string, std::shared_ptr<conversation::ToolMessage>> pending_tool_msgs_;
  std::vector<PendingInterject> pending_steers_;
  std::vector<PendingInterject> queued_messages_;
  std::vector<PendingInterject> rejected_steers_;
  std::shared_ptr<conversation::TaskListMessage> task_list_;
  size_t committed_count_ = 0;
  MessagePtr current_streaming_;
};

class PastedTextState {
 public:
  // "[Pasted text #N +L lines]", recorded with its text.
  std::string Add(std::string text);
  // Each entry's placeholder (first occurrence) replaced by its text.
  std::string ExpandAll(std::string_view value) const;
  bool HasPending() const { return !entries_.empty(); }
  void Clear() {
    entries_.clear();
    counter_ = 0;
  }
  PasteSnapshot Snapshot() const { return {entries_, counter_}; }
  void Restore(const PasteSnapshot& s) {
    entries_ = s.entries;
    counter_ = s.counter;
  }
  // An edit that damaged a placeholder removes it whole and forgets its
  // text: returns the value to put back and true, else (after, false).
  std::pair<std::string, bool> RemoveBroken(std::string_view before, std::string_view after);
  const std::vector<PastedTextEntry>& Entries() const { return entries_; }

 private:
  std::vector<PastedTextEntry> entries_;
  int counter_ = 0;
};

struct ImageSnapshot {
  std::vector<PendingImage> pending;
  int counter = 0;
};
struct InputSnapshot {
  std::string text;
  PasteSnapshot pastes;
  ImageSnapshot images;
  bool Empty() const { return text.empty() && pastes.entries.empty() && images.pending.empty(); }
};

// The prompt history, in memory only.
class InputHistoryState {
 public:
  void Push(InputSnapshot s);
  std::pair<InputSnapshot, bool> Up(const InputSnapshot& current);
  std::pair<InputSnapshot, bool> Down(const InputSnapshot& current);
  void Reset();
  size_t Size() const { return entries_.size(); }
  bool Active() const { return active_; }

 private:
  std::vector<InputSnapshot> entries_;
  size_t cursor_ = 0;
  InputSnapshot draft_;
  bool active_ = false;
};

struct SuggestionState {
  bool enabled = false;
  std::string text;  // the next-action suggestion
  std::string hint;  // rendered command suggestion rows, shown in place of the status bar
  int count = 0;
  std::vector<std::string> matched;
  int selected_idx = 0;
  int scroll_offset = 0;
  std::string last_turn_id;
  void Clear() {
    text.clear();
    hint.clear();
    count = 0;
    matched.clear();
    selected_idx = 0;
    scroll_offset = 0;
  }
};

}  // namespace zedod::cli::tui::core
