/*
 * Keeps the conversation as one ordered list of shared blocks, with extra pointers to the task
 * list, the streaming block and the unfinished tool calls. Streamed text either extends the last
 * plain block or has AddMessage place a new one. Tool blocks stay listed after FinishToolMessage
 * or FailPendingTools drops them from the pending map. Text typed during a turn moves between
 * queues by id until it is popped, removed or turned into a user block. The paste and history
 * classes share no state with the list: one swaps placeholders for texts, the other walks stored
 * inputs with a cursor.
 */
#include "cli/tui/core/state.h"

#include <algorithm>

namespace zedod::cli::tui::core {

using conversation::AssistantMessage;
using conversation::BashLocalMessage;
using conversation::TaskListMessage;
using conversation::ThinkingMessage;

void ContentState::AddMessage(MessagePtr block) {
  if (!block) return;
  if (auto tl = std::dynamic_pointer_cast<TaskListMessage>(block)) {
    // The newest task list takes over the pointer; an older one stays in the list as an ordinary
    // entry.
    task_list_ = tl;
    messages_.push_back(std::move(block));
    return;
  }
  if (block->IsAlwaysLive()) {
    messages_.push_back(std::move(block));
    return;
  }
  size_t pos = messages_.size();
  if (task_list_) {
    // The task list stands near the end: look from there.
    const MessagePtr tl = task_list_;
    auto it = std::find(messages_.rbegin(), messages_.rend(), tl);
    // Turns the reverse iterator into a forward index: with five blocks and the task list at index
    // 3, rend() - it is 4, so pos is 3 and the new block pushes the task list down to 4.
    if (it != messages_.rend()) pos = static_cast<size_t>(messages_.rend() - it) - 1;
  }
  // Inserting below committed_count_ would count the new block as already in the scrollback and
  // push a committed one out of that range. With pos 3 and four committed blocks the new one goes
  // to 4, after the task list.
  pos = std::max(pos, committed_count_);
  messages_.insert(messages_.begin() + static_cast<std::ptrdiff_t>(pos), std::move(block));
}

MessagePtr ContentState::LastMessage() const {
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (!(*it)->IsAlwaysLive()) return *it;
  }
  return nullptr;
}

void ContentState::SwapMessages(size_t i, size_t j) {
  if (i < messages_.size() && j < messages_.size()) std::swap(messages_[i], messages_[j]);
}

// Sealing makes the next streamed text open a new block, since AppendStreamed does not extend a
// sealed one. The cast gives null when nothing streams or the block is of another kind.
void ContentState::SealCurrent() {
  if (auto s = std::dynamic_pointer_cast<conversation::StreamedText>(current_streaming_)) {
    s->Seal();
  }
  current_streaming_ = nullptr;
}

namespace {
template <class T>
MessagePtr AppendStreamed(ContentState& st, std::string_view text) {
  // Only the last plain block can grow, so thinking text that arrives between two assistant texts
  // splits them into separate blocks.
  if (auto last = std::dynamic_pointer_cast<T>(st.LastMessage()); last && !last->Sealed()) {
    last->Append(text);
    return last;
  }
  auto block = std::make_shared<T>(std::string(text));
  st.AddMessage(block);
  return block;
}
}  // namespace

void ContentState::AppendToLastAssistant(std::string_view text) {
  current_streaming_ = AppendStreamed<AssistantMessage>(*this, text);
}

void ContentState::AppendToLastThinking(std::string_view text) {
  current_streaming_ = AppendStreamed<ThinkingMessage>(*this, text);
}

void ContentState::AppendToLastBashLocal(std::string_view text) {
  // Unlike the streamed kinds, this searches the whole list, so output still reaches an unfinished
  // shell block after other blocks have followed it.
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (auto b = std::dynamic_pointer_cast<BashLocalMessage>(*it); b && !b->Done()) {
      b->AppendOutput(text);
      return;
    }
  }
  AddMessage(std::make_shared<BashLocalMessage>("", std::string(text)));
}

std::shared_ptr<conversation::ToolMessage> ContentState::AddToolMessage(std::string name,
                                                                        std::string id) {
  // `id` is copied here because it is moved into the map key below.
  auto block = conversation::NewToolMessage(std::move(name), id);
  AddMessage(block);
  pending_tool_msgs_[std::move(id)] = block;
  return block;
}

std::shared_ptr<conversation::ToolMessage> ContentState::GetToolMessage(
    const std::string& id) const {
  auto it = pending_tool_msgs_.find(id);
  return it == pending_tool_msgs_.end() ? nullptr : it->second;
}

void ContentState::FinishToolMessage(const std::string& id, std::string_view args_json,
                                     std::string_view output, bool is_error,
                                     const nlohmann::json& metadata) {
  auto it = pending_tool_msgs_.find(id);
  if (it == pending_tool_msgs_.end()) return;
  // Must come before the erase, which destroys the map entry that `it` points to.
  it->second->SetDone(args_json, output, is_error, metadata);
  pending_tool_msgs_.erase(it);
}

void ContentState::FailPendingTools() {
  // A block already done (a call replayed from a stored conversation) keeps
  // the outcome it shows.
  for (auto& [id, block] : pending_tool_msgs_) {
    if (!block->IsComplete()) block->SetDone("", "", true, nullptr);
  }
  pending_tool_msgs_.clear();
}

void ContentState::RemoveMessage(const MessagePtr& block) {
  if (!block) return;
  auto it = std::find(messages_.begin(), messages_.end(), block);
  if (it == messages_.end()) return;
  // The index is taken before erasing, as the erase invalidates `it`.
  const size_t pos = static_cast<size_t>(it - messages_.begin());
  messages_.erase(it);
  // Keeps the count on the same blocks: with three committed, removing index 1 leaves two, while
  // removing index 3 changes nothing.
  if (pos < committed_count_) --committed_count_;
  if (task_list_ && block.get() == task_list_.get()) task_list_ = nullptr;
  if (current_streaming_ == block) current_streaming_ = nullptr;
}

void ContentState::ShowRunningIndicator(std::string running_label, std::string idle_label) {
  if (task_list_) {
    task_list_->idle_label = std::move(idle_label);
    // The clock starts only when the indicator was idle; a new label during a run keeps the
    // elapsed time.
    if (task_list_->running_label.empty())
      task_list_->started_at = std::chrono::steady_clock::now();
    task_list_->running_label = std::move(running_label);
    return;
  }
  auto tl = std::make_shared<TaskListMessage>();
  tl->running_label = std::move(running_label);
  tl->idle_label = std::move(idle_label);
  tl->started_at = std::chrono::steady_clock::now();
  AddMessage(tl);
}

void ContentState::HideRunningIndicator() {
  if (!task_list_) return;
  // The block stays in the list; the empty label marks it idle and lets the next show restart the
  // clock.
  task_list_->running_label.clear();
  task_list_->started_at = {};
}

namespace {
std::vector<PendingInterject>::iterator FindId(std::vector<PendingInterject>& v,
                                               const std::string& id) {
  return std::find_if(v.begin(), v.end(), [&](const PendingInterject& p) { return p.id == id; });
}
}  // namespace

bool ContentState::CommitPendingInterject(const std::string& id) {
  std::vector<PendingInterject>* list = &pending_steers_;
  auto it = FindId(*list, id);
  if (it == list->end()) {
    list = &rejected_steers_;
    it = FindId(*list, id);
    if (it == list->end()) return false;
  }
  // Built from the expanded text before the erase below invalidates `it`.
  auto block = std::make_shared<conversation::UserInputMessage>(it->expanded_text, it->image_names);
  list->erase(it);
  AddMessage(std::move(block));
  return true;
}

bool ContentState::RejectPendingSteer(const std::string& id) {
  auto it = FindId(pending_steers_, id);
  if (it == pending_steers_.end()) return false;
  rejected_steers_.push_back(std::move(*it));
  pending_steers_.erase(it);
  return true;
}

void ContentState::MergeSteersIntoQueue() {
  // Steers go behind what is already queued, in their own order: queue [a] with steers [b, c]
  // becomes [a, b, c].
  for (PendingInterject& p : pending_steers_) queued_messages_.push_back(std::move(p));
  pending_steers_.clear();
}

std::optional<PendingInterject> ContentState::PopQueuedRunnable() {
  // Entries being edited are passed over, not waited for: with the first in editing, the second is
  // popped and the first keeps its place.
  auto it = std::find_if(queued_messages_.begin(), queued_messages_.end(),
                         [](const PendingInterject& p) { return !p.editing; });
  if (it == queued_messages_.end()) return std::nullopt;
  PendingInterject out = std::move(*it);
  queued_messages_.erase(it);
  return out;
}

// Returns a copy and leaves the marked entry in the queue until it is unmarked or removed by id.
// Only the last entry is considered, so nothing is returned while that one is being edited.
std::optional<PendingInterject> ContentState::MarkLastQueuedMessageEditing() {
  if (queued_messages_.empty() || queued_messages_.back().editing) return std::nullopt;
  queued_messages_.back().editing = true;
  return queued_messages_.back();
}

void ContentState::UnmarkQueuedMessageEditing(const std::string& id) {
  auto it = FindId(queued_messages_, id);
  if (it != queued_messages_.end()) it->editing = false;
}

void ContentState::RemoveQueuedMessage(const std::string& id) {
  auto it = FindId(queued_messages_, id);
  if (it != queued_messages_.end()) queued_messages_.erase(it);
}

void ContentState::Clear() {
  messages_.clear();
  pending_tool_msgs_ = {};
  pending_steers_.clear();
  queued_messages_.clear();
  rejected_steers_.clear();
  task_list_ = nullptr;
  current_streaming_ = nullptr;
  committed_count_ = 0;
}

std::string PastedTextState::Add(std::string text) {
  ++counter_;
  // Newlines plus one: "a\nb" counts as 2 lines, and so does "a\n". As the first paste it gives
  // "[Pasted text #1 +2 lines]".
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  std::string placeholder =
      "[Pasted text #" + std::to_string(counter_) + " +" + std::to_string(lines) + " lines]";
  entries_.push_back({placeholder, std::move(text)});
  return placeholder;
}

std::string PastedTextState::ExpandAll(std::string_view value) const {
  std::string out(value);
  for (const PastedTextEntry& e : entries_) {
    const size_t at = out.find(e.placeholder);
    if (at != std::string::npos) out.replace(at, e.placeholder.size(), e.text);
  }
  return out;
}

// A placeholder counts as broken when `before` has it whole and `after` does not. The result is
// built from `before`, so no fragment is left: deleting the final bracket of "x [Pasted text #1 +2
// lines]" gives "x ". Other changes made by the same edit are dropped with it.
std::pair<std::string, bool> PastedTextState::RemoveBroken(std::string_view before,
                                                           std::string_view after) {
  std::string working(before);
  bool changed = false;
  // Going backwards keeps the indexes still to be visited valid after an erase.
  for (size_t i = entries_.size(); i-- > 0;) {
    const std::string& ph = entries_[i].placeholder;
    const size_t at = working.find(ph);
    if (at == std::string::npos || after.find(ph) != std::string_view::npos) continue;
    // `ph` refers into entries_, so it has to be used before its entry is erased.
    working.erase(at, ph.size());
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    changed = true;
  }
  if (changed) return {std::move(working), true};
  return {std::string(after), false};
}

void InputHistoryState::Push(InputSnapshot s) {
  if (s.Empty()) return;
  // Only an immediate repeat of the same text is skipped; browsing is reset either way.
  if (entries_.empty() || entries_.back().text != s.text) entries_.push_back(std::move(s));
  Reset();
}

void InputHistoryState::Reset() {
  cursor_ = entries_.size();
  active_ = false;
  draft_ = {};
}

std::pair<InputSnapshot, bool> InputHistoryState::Up(const InputSnapshot& current) {
  if (entries_.empty()) return {current, false};
  if (!active_) {
    // The unsent input is saved on the first step up, so that Down can bring it back.
    draft_ = current;
    cursor_ = entries_.size();
    active_ = true;
  }
  // At the oldest entry the input is returned unchanged with false. With entries [a, b], Up gives
  // b, then a, then false.
  if (cursor_ == 0) return {current, false};
  --cursor_;
  return {entries_[cursor_], true};
}

std::pair<InputSnapshot, bool> InputHistoryState::Down(const InputSnapshot& current) {
  if (!active_) return {current, false};
  ++cursor_;
  if (cursor_ < entries_.size()) return {entries_[cursor_], true};
  // Taken out before Reset, which empties draft_.
  InputSnapshot draft = std::move(draft_);
  Reset();
  return {std::move(draft), true};
}

}  // namespace zedod::cli::tui::core
