// Interjections: text and images the user sends while a turn runs. The turn
// does not stop for them; they wait here until its next safe point (after a
// tool batch, or at the end of a reply without tool calls). Plain text at the
// head of the queue becomes a reminder on the tool results ("user_interject"
// at point 3); everything else follows as a user message of its own.
//
// Built by the agent at construction (one per agent). Hosts enqueue and
// reject from their own threads while the turn's thread drains; `mu_` guards
// the entries, and no event is emitted while it is held, so an event sink may
// call back in.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/reminder.h"
#include "base/error.h"
#include "event/event.h"
#include "message/message.h"

namespace zedod::agent {

// One saved entry of the runtime-state record's "interjectQueue".
struct InterjectEntrySnap {
  std::string id;
  std::string text;         // a text-only entry's text
  std::string blocks_json;  // a block entry's content array; empty for text-only
  friend bool operator==(const InterjectEntrySnap&, const InterjectEntrySnap&) = default;
};

class InterjectReminderProvider final : public ReminderProvider {
 public:
  explicit InterjectReminderProvider(event::EventSink emit,
                                     std::function<event::BaseEvent(std::string_view)> base = {})
      : emit_(std::move(emit)), base_(std::move(base)) {}

  std::string Name() const override { return "user_interject"; }
  std::vector<int> Points() const override { return {kReminderAfterTools}; }
  // Drains the text prefix into the "interject_text" reminder, emitting one
  // USER_INTERJECT per entry.
  base::Result<ReminderResult> Provide(int point, const ReminderContext& ctx) override;

  // A text-only entry; returns its new id.
  std::string Enqueue(std::string text);
  // A block entry; "" and nothing queued for an empty list.
  std::string EnqueueBlocks(std::vector<message::ContentBlock> blocks);
  // A block entry under the caller's id. The same id with the same content is
  // accepted once; with other content it fails and the queue is unchanged.
  base::Result<std::string> EnqueueBlocksWithID(std::string id,
                                                std::vector<message::ContentBlock> blocks);

  struct Drained {
    std::vector<std::string> texts;
    std::vector<std::string> ids;
  };
  // The text-only entries at the head of the queue, removed.
  Drained DrainTextPrefix();
  struct Combined {
    std::vector<message::ContentBlock> blocks;
    std::vector<std::string> ids;
  };
  // Every entry, as one block list (text entries as plain text blocks).
  Combined DrainCombined();
  // Removes every entry, emitting USER_INTERJECT_REJECTED for each.
  int RejectAll(std::string_view reason);

  size_t Size() const;
  std::vector<InterjectEntrySnap> Snapshot() const;
  // Saved entries go before those queued already; an id already queued is
  // skipped, and so is an entry whose blocks do not decode.
  void Restore(const std::vector<InterjectEntrySnap>& saved);

 private:
  struct Entry {
    std::string id;
    std::string text;
    std::optional<std::vector<message::ContentBlock>> blocks;  // absent: text-only
  };
  void EmitInterject(std::string id, std::string text, std::string source = {}) const;

  event::EventSink emit_;
  std::function<event::BaseEvent(std::string_view)> base_;
  mutable std::mutex mu_;  // guards entries_
  std::vector<Entry> entries_;
};

// "fix this [2 images]": the texts joined by line breaks, then the count of
// images.
std::string SummarizeInterjectBlocks(const std::vector<message::ContentBlock>& blocks);

// The content array of a user message holding `blocks` ("" for none), and
// back; shared with the runtime-state record.
base::Result<std::string> EncodeBlocks(const std::vector<message::ContentBlock>& blocks);
base::Result<std::vector<message::ContentBlock>> DecodeBlocks(std::string_view raw);

// The fixed reminder that heads a user message of interjected content.
inline constexpr std::string_view kInterjectCombinedReminder =
    "<system-reminder>\nThe user sent new content (text and/or images) while you were working. "
    "It is included in this user message below this reminder. After completing your current "
    "task, you MUST address it. Do not ignore it.\n</system-reminder>";

}  // namespace zedod::agent
