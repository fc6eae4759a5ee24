// The interjection queue and the agent's operations over it.
#include "agent/interjection.h"

#include <algorithm>

#include "agent/agent.h"
#include "base/crypto.h"
#include "prompt/prompt.h"

namespace zedod::agent {

namespace {

// The key two entries are compared by: the content array of their blocks, a
// text-only entry counting as one plain text block.
base::Result<std::string> InterjectKey(const std::string& text,
                                       const std::optional<std::vector<message::ContentBlock>>& blocks) {
  if (blocks) return EncodeBlocks(*blocks);
  return EncodeBlocks({message::TextBlock{text}});
}

}  // namespace

// Blocks that are neither text nor image leave no trace, so the summary can be empty for a list
// that is not.
std::string SummarizeInterjectBlocks(const std::vector<message::ContentBlock>& blocks) {
  std::string out;
  int images = 0;
  for (const auto& b : blocks) {
    if (const auto* t = std::get_if<message::TextBlock>(&b)) {
      // This looks at the text gathered so far and not at the block's position, so an image or an
      // empty text in front causes no leading line break.
      if (!out.empty()) out += '\n';
      out += t->text;
    } else if (std::holds_alternative<message::ImageBlock>(b)) {
      ++images;
    }
  }
  if (images > 0) {
    if (!out.empty()) out += ' ';
    out += images == 1 ? std::string("[1 image]") : "[" + std::to_string(images) + " images]";
  }
  return out;
}

// Takes no lock itself; Provide calls it after the drain has released `mu_`. Without a handler it
// does nothing, and without `base_` the event keeps its default base.
void InterjectReminderProvider::EmitInterject(std::string id, std::string text,
                                              std::string source) const {
  if (!emit_) return;
  event::UserInterjectEvent e{.id = std::move(id), .text = std::move(text),
                              .source = std::move(source)};
  if (base_) e.base = base_(event::kTypeUserInterject);
  emit_(e);
}

std::string InterjectReminderProvider::Enqueue(std::string text) {
  std::string id = base::NewUUID();
  std::lock_guard lock(mu_);
  // The missing block list is what marks an entry as text only; DrainTextPrefix and Snapshot tell
  // the two forms apart by it.
  entries_.push_back(Entry{id, std::move(text), std::nullopt});
  return id;
}

std::string InterjectReminderProvider::EnqueueBlocks(std::vector<message::ContentBlock> blocks) {
  // The empty id is the caller's sign that nothing was queued.
  if (blocks.empty()) return {};
  std::string id = base::NewUUID();
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{id, {}, std::move(blocks)});
  return id;
}

base::Result<std::string> InterjectReminderProvider::EnqueueBlocksWithID(
    std::string id, std::vector<message::ContentBlock> blocks) {
  if (id.empty() || blocks.empty()) {
    return base::Fail(base::Error("agent: interject id and blocks are required"));
  }
  // Encoding comes before the lock and before `blocks` is moved into the entry. Content that
  // cannot be encoded is refused here, as it could not be compared later.
  auto key = EncodeBlocks(blocks);
  if (!key) return base::Fail(key.error());
  std::lock_guard lock(mu_);
  // The search and the append share one lock, so two callers with the same id cannot both add an
  // entry. Only entries still queued are compared; an id that was drained can be queued again.
  for (const auto& e : entries_) {
    if (e.id != id) continue;
    auto other = InterjectKey(e.text, e.blocks);
    if (!other) return base::Fail(other.error());
    if (*other == *key) return id;
    return base::Fail(base::Error("agent: interject id already queued with different content"));
  }
  entries_.push_back(Entry{id, {}, std::move(blocks)});
  return id;
}

InterjectReminderProvider::Drained InterjectReminderProvider::DrainTextPrefix() {
  Drained out;
  std::lock_guard lock(mu_);
  // Counts the text entries before the first one with blocks. For text, image, text this gives 1,
  // and the last text waits behind the image so that the order is kept.
  size_t n = 0;
  while (n < entries_.size() && !entries_[n].blocks) ++n;
  for (size_t i = 0; i < n; ++i) {
    out.texts.push_back(std::move(entries_[i].text));
    out.ids.push_back(std::move(entries_[i].id));
  }
  // The texts and ids were moved out above, so the emptied entries must go before the lock is
  // released.
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

InterjectReminderProvider::Combined InterjectReminderProvider::DrainCombined() {
  std::vector<Entry> taken;
  {
    std::lock_guard lock(mu_);
    // Swapping takes the whole queue in one step; the blocks are then put together without holding
    // up producers.
    taken.swap(entries_);
  }
  Combined out;
  for (auto& e : taken) {
    out.ids.push_back(std::move(e.id));
    if (e.blocks) {
      for (auto& b : *e.blocks) out.blocks.push_back(std::move(b));
    } else {
      out.blocks.push_back(message::TextBlock{std::move(e.text)});
    }
  }
  return out;
}

int InterjectReminderProvider::RejectAll(std::string_view reason) {
  std::vector<Entry> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(entries_);
  }
  // The handler runs after the lock is released, so it may call back into this queue without
  // deadlock. With no handler the entries are still removed and counted.
  if (emit_) {
    for (auto& e : taken) {
      event::UserInterjectRejectedEvent ev{
          .id = std::move(e.id),
          .text = e.blocks ? SummarizeInterjectBlocks(*e.blocks) : std::move(e.text),
          .reason = std::string(reason)};
      if (base_) ev.base = base_(event::kTypeUserInterjectRejected);
      emit_(ev);
    }
  }
  // The ids and texts were moved out of the entries, but the vector keeps its length, so the count
  // is still right.
  return static_cast<int>(taken.size());
}

base::Result<ReminderResult> InterjectReminderProvider::Provide(int point,
                                                                const ReminderContext& ctx) {
  (void)point;
  (void)ctx;
  Drained d = DrainTextPrefix();
  // With no text in front, even if blocks are queued, the result is empty and no event is emitted.
  if (d.texts.empty()) return ReminderResult{};
  std::string joined;
  for (size_t i = 0; i < d.texts.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += d.texts[i];
    // One event goes out per entry with its own text, while the reminder joins them: "a" and "b"
    // give two events and one "a\nb".
    EmitInterject(d.ids[i], d.texts[i]);
  }
  return ReminderResult{.text = prompt::RenderInterjectTextReminder(joined), .source = {}};
}

size_t InterjectReminderProvider::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::vector<InterjectEntrySnap> InterjectReminderProvider::Snapshot() const {
  std::vector<InterjectEntrySnap> out;
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (!e.blocks) {
      // The empty third field tells Restore that this is a text entry.
      out.push_back(InterjectEntrySnap{e.id, e.text, {}});
      continue;
    }
    auto enc = EncodeBlocks(*e.blocks);
    // An entry that cannot be encoded is left out of the snapshot but stays in the queue.
    if (!enc) continue;
    out.push_back(InterjectEntrySnap{e.id, {}, std::move(*enc)});
  }
  return out;
}

void InterjectReminderProvider::Restore(const std::vector<InterjectEntrySnap>& saved) {
  std::lock_guard lock(mu_);
  // Holds the ids queued now and, as the loop runs, those restored, so a repeat within `saved` is
  // skipped as well.
  std::vector<std::string> seen;
  for (const auto& e : entries_) {
    if (!e.id.empty()) seen.push_back(e.id);
  }
  auto known = [&](const std::string& id) {
    return std::find(seen.begin(), seen.end(), id) != seen.end();
  };
  std::vector<Entry> restored;
  for (const auto& s : saved) {
    // An empty id never counts as a repeat, so entries without an id are all kept.
    if (!s.id.empty() && known(s.id)) continue;
    if (!s.blocks_json.empty()) {
      auto blocks = DecodeBlocks(s.blocks_json);
      // An entry that does not decode is dropped by itself, and its id is not recorded as seen.
      if (!blocks) continue;
      restored.push_back(Entry{s.id, {}, std::move(*blocks)});
    } else {
      restored.push_back(Entry{s.id, s.text, std::nullopt});
    }
    seen.push_back(s.id);
  }
  // The saved entries are older, so what is queued now goes behind them.
  restored.insert(restored.end(), std::make_move_iterator(entries_.begin()),
                  std::make_move_iterator(entries_.end()));
  entries_ = std::move(restored);
}

// --- The agent's operations ---

std::string Agent::SendInterjectMessage(std::string text) {
  // The runtime state is written after the entry is queued, so that it includes it. The result of
  // that write is dropped, and the caller gets the id either way.
  std::string id = interject_->Enqueue(std::move(text));
  (void)DumpRuntimeState(base::Context::Background());
  return id;
}

std::string Agent::SendInterjectMessageWithBlocks(std::vector<message::ContentBlock> blocks) {
  std::string id = interject_->EnqueueBlocks(std::move(blocks));
  // Nothing was queued for an empty list, so the state has not changed and is not written.
  if (!id.empty()) (void)DumpRuntimeState(base::Context::Background());
  return id;
}

base::Result<std::string> Agent::SendInterjectMessageWithIDAndBlocks(
    std::string id, std::vector<message::ContentBlock> blocks) {
  auto res = interject_->EnqueueBlocksWithID(std::move(id), std::move(blocks));
  // A refused message returns before the state is written; a repeat with equal content counts as
  // accepted and goes on.
  if (!res) return res;
  (void)DumpRuntimeState(base::Context::Background());
  return res;
}

int Agent::RejectPendingInterjects(std::string_view reason) {
  int n = interject_->RejectAll(reason);
  if (n > 0) (void)DumpRuntimeState(base::Context::Background());
  return n;
}

base::Status Agent::AppendCombinedInterject(const base::Context& ctx,
                                            std::vector<message::ContentBlock> blocks,
                                            const std::vector<std::string>& ids) {
  if (blocks.empty()) return base::Ok();
  // Has to be taken before the blocks are moved into the message below. Every id is announced with
  // this same summary of the whole batch.
  std::string summary = SummarizeInterjectBlocks(blocks);
  for (const auto& id : ids) {
    Emit(event::UserInterjectEvent{Base(event::kTypeUserInterject), id, summary, {}});
  }
  std::vector<message::ContentBlock> content;
  content.reserve(blocks.size() + 1);
  // The reminder leads the message so that it introduces the user's blocks, which follow in queue
  // order; the extra place reserved above is for it.
  content.push_back(message::NewReminderBlock(std::string(kInterjectCombinedReminder),
                                              "user_interject"));
  for (auto& b : blocks) content.push_back(std::move(b));
  return AppendMessageCtx(ctx, message::Message{.role = std::string(message::kRoleUser),
                                                .content = std::move(content)});
}

base::Result<bool> Agent::DeliverInterjectsAtReplyEnd(const base::Context& ctx) {
  // The text prefix must be drained first, since DrainCombined takes everything. The two calls
  // lock separately, so text queued between them ends up in the combined part and is not lost.
  InterjectReminderProvider::Drained prefix = interject_->DrainTextPrefix();
  InterjectReminderProvider::Combined rest = interject_->DrainCombined();
  // False means that there was nothing to deliver and the conversation is unchanged.
  if (prefix.texts.empty() && rest.blocks.empty()) return false;
  std::string joined;
  for (size_t i = 0; i < prefix.texts.size(); ++i) {
    Emit(event::UserInterjectEvent{Base(event::kTypeUserInterject), prefix.ids[i],
                                   prefix.texts[i], {}});
    if (i > 0) joined += '\n';
    joined += prefix.texts[i];
  }
  // Leading texts become one plain user message without a reminder block. It goes before the
  // combined message, which keeps the order in which the user sent them.
  if (!prefix.texts.empty()) {
    auto st = AppendMessageCtx(ctx, message::Message{.role = std::string(message::kRoleUser),
                                                     .content = {message::TextBlock{joined}}});
    if (!st) return base::Fail(st.error());
  }
  // With no blocks left this succeeds without adding a message, so a queue of texts alone yields a
  // single one.
  if (auto st = AppendCombinedInterject(ctx, std::move(rest.blocks), rest.ids); !st) {
    return base::Fail(st.error());
  }
  return true;
}

}  // namespace zedod::agent
