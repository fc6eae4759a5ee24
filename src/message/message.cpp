/*
 * Writes messages as JSON and finds the chain of messages that leads to the last one. MarshalJSON
 * runs WriteJSON over a fresh writer, and WriteJSON calls a helper for each block, the usage and
 * the metadata, so embedded and standalone messages share one form. ActiveChainIndices builds a
 * LastByUuid table over all messages, then follows parent ids back from the last message;
 * ResolveActiveChain copies the messages it picks.
 */
#include "message/message.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>

#include "message/trusted_event.h"

namespace zedod::message {
namespace json = base::json;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Joins lambdas into one visitor. WriteBlock has no catch-all among them, so a new block type does
// not build until it gets a case there.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

void WriteBlock(json::Writer& w, const ContentBlock& block) {
  w.BeginObject().Key("type").String(BlockType(block));
  std::visit(
      Overloaded{
          [&](const TextBlock& b) {
            w.StringIfNotEmpty("text", b.text)
                .StringIfNotEmpty("reminder_source", b.reminder_source)
                .BoolIfTrue("cache", b.cache);
          },
          [&](const ToolUseBlock& b) {
            w.StringIfNotEmpty("id", b.id).StringIfNotEmpty("name", b.name).Key("input");
            // The "input" key has already been written and needs a value, so an empty input
            // becomes an empty object.
            if (b.input.empty()) {
              w.Raw("{}");
            } else {
              w.Raw(b.input.text);
            }
            w.StringIfNotEmpty("signature", b.signature);
          },
          [&](const ToolResultBlock& b) {
            w.StringIfNotEmpty("tool_use_id", b.tool_use_id)
                .StringIfNotEmpty("content", b.content)
                .BoolIfTrue("is_error", b.is_error);
          },
          [&](const ThinkingBlock& b) {
            w.StringIfNotEmpty("thinking", b.thinking).StringIfNotEmpty("signature", b.signature);
          },
          [&](const RedactedThinkingBlock& b) { w.StringIfNotEmpty("data", b.data); },
          [&](const ImageBlock& b) {
            w.StringIfNotEmpty("data", b.data).StringIfNotEmpty("media_type", b.media_type);
          },
          [&](const CommandBlock& b) { w.StringIfNotEmpty("name", b.name); },
      },
      block);
  w.EndObject();
}

void WriteUsage(json::Writer& w, const TokenUsage& u) {
  // The input and output counts are written even when zero, unlike the cache counts.
  w.BeginObject()
      .Key("input_tokens")
      .Int(u.input_tokens)
      .Key("output_tokens")
      .Int(u.output_tokens)
      .IntIfNotZero("cache_read_input_tokens", u.cache_read_input_tokens)
      .IntIfNotZero("cache_creation_input_tokens", u.cache_creation_input_tokens)
      .EndObject();
}

void WriteMeta(json::Writer& w, const MessageMeta& m) {
  w.BeginObject()
      .StringIfNotEmpty("kind", m.kind)
      .IntIfNotZero("turn_id", m.turn_id)
      .StringIfNotEmpty("provider", m.provider)
      .StringIfNotEmpty("model", m.model);
  // The key is written inside this test, so an empty list leaves no key at all.
  if (!m.trusted_user_events.empty()) {
    w.Key("trusted_user_events").BeginArray();
    for (const auto& e : m.trusted_user_events) WriteJSON(w, e);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

std::string_view BlockType(const ContentBlock& block) {
  // Indexed by the variant's alternative, so the order must match ContentBlock: a ToolUseBlock has
  // index 1 and gives "tool_use". A new alternative needs its name at the same place.
  static constexpr std::string_view kTypes[] = {
      "text", "tool_use", "tool_result", "thinking", "redacted_thinking", "image", "command"};
  return kTypes[block.index()];
}

// The role, the content array and both ids are written even when empty; usage and meta only when
// present.
void WriteJSON(json::Writer& w, const Message& m) {
  w.BeginObject().Key("role").String(m.role).Key("content").BeginArray();
  for (const auto& block : m.content) WriteBlock(w, block);
  w.EndArray();
  if (m.usage) WriteUsage(w.Key("usage"), *m.usage);
  if (m.meta) WriteMeta(w.Key("meta"), *m.meta);
  w.Key("uuid").String(m.uuid).Key("parent_uuid").String(m.parent_uuid).EndObject();
}

Result<std::string> MarshalJSON(const Message& message) {
  json::Writer w;
  WriteJSON(w, message);
  // WriteJSON returns nothing, so a failure can reach the caller only through the result of
  // Finish.
  return std::move(w).Finish();
}

namespace {

// The last message of each uuid, by open addressing over a table at least
// twice the messages' count; each slot keeps its uuid's hash, so a probe
// compares text only on a likely match. A long session has a hundred
// thousand messages, and a node per uuid would cost an allocation each.
class LastByUuid {
 public:
  // Keeps a reference to the messages, which must outlive the table and stay unchanged while it is
  // used.
  explicit LastByUuid(const std::vector<Message>& messages) : messages_(messages) {
    // Doubling from 16 keeps the size a power of two, which the mask in Probe needs: 100 messages
    // get 256 slots. At most half are filled, so a probe always meets an empty slot and ends.
    std::size_t size = 16;
    while (size < messages.size() * 2) size <<= 1;
    slots_.resize(size);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const std::size_t hash = Hash(messages[i].uuid);
      Slot& slot = Probe(messages[i].uuid, hash);
      slot.hash = hash;
      // A repeated uuid lands on its existing slot and overwrites the index, which is how the last
      // message wins.
      slot.index = i + 1;
    }
  }

  // The index of the last message with `uuid`, or nullopt.
  std::optional<std::size_t> Find(std::string_view uuid) const {
    const Slot& slot = Probe(uuid, Hash(uuid));
    if (slot.index == 0) return std::nullopt;
    return slot.index - 1;
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::size_t index = 0;  // the message's index plus one; 0 when empty
  };

  static std::size_t Hash(std::string_view uuid) { return std::hash<std::string_view>{}(uuid); }

  // The slot of `uuid`: its own, or the empty one where it would go.
  Slot& Probe(std::string_view uuid, std::size_t hash) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      // Nothing is ever removed, so an empty slot proves that the uuid is not in the table.
      if (slot.index == 0) return slot;
      if (slot.hash == hash && messages_[slot.index - 1].uuid == uuid) return slot;
    }
  }
  const Slot& Probe(std::string_view uuid, std::size_t hash) const {
    return const_cast<LastByUuid*>(this)->Probe(uuid, hash);
  }

  const std::vector<Message>& messages_;
  std::vector<Slot> slots_;
};

}  // namespace

// With messages a, b (parent a) and c (parent a), the walk visits 2 then 0 and returns {0, 2},
// leaving out b. Indices need not ascend: where a repeated uuid's last message stands after its
// child, the parent has the higher index.
std::vector<std::size_t> ActiveChainIndices(const std::vector<Message>& messages) {
  if (messages.empty()) return {};
  LastByUuid by_uuid(messages);
  std::vector<std::size_t> chain{messages.size() - 1};
  std::vector<bool> seen(messages.size());
  seen[chain.back()] = true;
  for (;;) {
    const Message& current = messages[chain.back()];
    // Stops at a root before the lookup; messages with an empty uuid are in the table too and
    // would otherwise match.
    if (current.parent_uuid.empty()) break;
    const std::optional<std::size_t> parent = by_uuid.Find(current.parent_uuid);
    if (!parent || seen[*parent]) break;  // dangling, or a cycle
    // Each index enters the chain at most once, so the walk ends after at most messages.size()
    // steps, even when a message names itself as parent.
    seen[*parent] = true;
    chain.push_back(*parent);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// Copies whole messages, contents included; ActiveChainIndices gives the same chain without
// copying.
std::vector<Message> ResolveActiveChain(const std::vector<Message>& messages) {
  std::vector<Message> out;
  const std::vector<std::size_t> chain = ActiveChainIndices(messages);
  out.reserve(chain.size());
  for (std::size_t i : chain) out.push_back(messages[i]);
  return out;
}

}  // namespace zedod::message
