/*
 * Shortens a conversation in two passes. DeduplicateReminders records the newest position of each
 * reminder and drops the earlier copies; then BuildToolIndex maps tool-use ids to tool name and
 * input, and CompressUserMessage uses that map to find the rule that words each result's
 * placeholder. A result block carries only an id, so the index has to come from a list that still
 * holds the matching assistant message. EngineeringCompressCurrentTurn reuses the index and the
 * per-message step, without the reminder pass, and limits them to messages before a split point.
 */
#include "compactor/engineering.h"

#include <fmt/format.h>

#include <functional>
#include <map>

#include "base/json.h"

namespace zedod::compactor {
namespace {

using message::Message;

// The named string fields of a tool input; anything that is not a string
// field of a JSON object reads as empty.
std::string InputField(const base::json::Json* root, std::string_view key) {
  // Null stands for an input that failed to parse, so a rule still yields a placeholder, with an
  // empty value after the equals sign.
  if (root == nullptr) return {};
  const auto* v = base::json::Field(*root, key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get<std::string>();
}

using PlaceholderFn = std::function<std::string(const base::json::Json*)>;

// Tool names must match exactly, and a tool with no entry keeps its results whole. Every
// placeholder must contain the words "cleared to save context": AlreadyCompressed finds it by
// them, and without them a later pass would treat it as a fresh result.
const std::map<std::string, PlaceholderFn, std::less<>>& RuleTable() {
  // Built on first use and never freed, so no destructor can run at exit while another thread
  // still reads the table.
  static const auto* table = new std::map<std::string, PlaceholderFn, std::less<>>{
      {"Read",
       [](const base::json::Json* in) {
         return fmt::format("[Read result cleared to save context: file_path={}]",
                            InputField(in, "file_path"));
       }},
      {"Grep",
       [](const base::json::Json* in) {
         std::string path = InputField(in, "path");
         // A missing path and an empty one read the same here, and both leave the path part out.
         if (path.empty()) {
           return fmt::format("[Grep result cleared to save context: pattern={}]",
                              InputField(in, "pattern"));
         }
         return fmt::format("[Grep result cleared to save context: pattern={} path={}]",
                            InputField(in, "pattern"), path);
       }},
      {"Glob",
       [](const base::json::Json* in) {
         return fmt::format("[Glob result cleared to save context: pattern={}]",
                            InputField(in, "pattern"));
       }},
      {"Bash",
       [](const base::json::Json* in) {
         std::string cmd = InputField(in, "command");
         // The limit counts bytes, not characters: a command of 200 bytes stays as it is, one of
         // 201 becomes its first 200 plus three dots.
         if (cmd.size() > 200) cmd = cmd.substr(0, 200) + "...";
         return fmt::format("[Bash result cleared to save context: command={}]", cmd);
       }},
      {"WebFetch",
       [](const base::json::Json* in) {
         return fmt::format("[WebFetch result cleared to save context: url={}]",
                            InputField(in, "url"));
       }},
      {"WebSearch",
       [](const base::json::Json* in) {
         return fmt::format("[WebSearch result cleared to save context: query={}]",
                            InputField(in, "query"));
       }},
      {"Diff", [](const base::json::Json*) { return std::string("[Diff result cleared to save context]"); }},
      {"PDF",
       [](const base::json::Json* in) {
         return fmt::format("[PDF result cleared to save context: file_path={}]",
                            InputField(in, "file_path"));
       }},
      {"BackgroundTaskOutput",
       [](const base::json::Json* in) {
         return fmt::format("[Task output cleared to save context: task_id={}]",
                            InputField(in, "task_id"));
       }},
  };
  return *table;
}

// Typed text has an empty reminder_source, so it never takes part in deduplication even when its
// wording matches a reminder.
bool IsReminderText(const message::ContentBlock& b) {
  const auto* t = std::get_if<message::TextBlock>(&b);
  return t != nullptr && !t->reminder_source.empty();
}

// Copies the whole message first so that its ids, usage and meta survive; only the blocks are
// swapped.
Message CopyWithBlocks(const Message& m, std::vector<message::ContentBlock> blocks) {
  Message out = m;
  out.content = std::move(blocks);
  return out;
}

}  // namespace

ToolIndex BuildToolIndex(const std::vector<Message>& messages) {
  ToolIndex index;
  for (const auto& m : messages) {
    if (m.role != message::kRoleAssistant) continue;
    for (const auto& b : m.content) {
      if (const auto* tu = std::get_if<message::ToolUseBlock>(&b)) {
        // Assignment rather than insertion: if an id occurs twice, the later tool use wins.
        index[tu->id] = ToolInfo{tu->name, tu->input.text};
      }
    }
  }
  return index;
}

// A substring match anywhere in the text, so the marker counts even when other output surrounds
// it.
bool AlreadyCompressed(std::string_view text) {
  return text.find("cleared to save context") != std::string_view::npos ||
         text.find("has been omitted to save context") != std::string_view::npos;
}

std::string CompressToolResultContent(std::string_view tool_use_id, const std::string& content,
                                      const ToolIndex& index) {
  // Checked before the lookup, so a placeholder from an earlier pass is returned untouched,
  // whatever its tool.
  if (AlreadyCompressed(content)) return content;
  auto it = index.find(std::string(tool_use_id));
  if (it == index.end()) return content;
  const auto& table = RuleTable();
  auto rule = table.find(it->second.name);
  if (rule == table.end()) return content;
  // An input that does not decode leaves every field empty.
  auto parsed = base::json::Parse(it->second.input);
  std::string placeholder = rule->second(parsed ? &*parsed : nullptr);
  // Strictly shorter: at equal length the real content stays, since replacing it would save
  // nothing.
  return placeholder.size() < content.size() ? placeholder : content;
}

std::pair<Message, bool> CompressUserMessage(const ToolIndex& index, const Message& m) {
  if (m.role != message::kRoleUser) return {m, false};
  bool changed = false;
  std::vector<message::ContentBlock> blocks;
  blocks.reserve(m.content.size());
  for (const auto& b : m.content) {
    if (const auto* r = std::get_if<message::ToolResultBlock>(&b)) {
      std::string content = CompressToolResultContent(r->tool_use_id, r->content, index);
      // The text itself is compared because CompressToolResultContent returns the original
      // whenever it declines. This must come before content is moved into the new block.
      if (content != r->content) changed = true;
      blocks.emplace_back(
          message::ToolResultBlock{r->tool_use_id, std::move(content), r->is_error});
    } else if (std::holds_alternative<message::ImageBlock>(b)) {
      // The notice takes the image's place in the block order, so neighbouring blocks keep their
      // positions.
      blocks.emplace_back(message::TextBlock{std::string(kImageClearedNotice)});
      changed = true;
    } else {
      blocks.push_back(b);
    }
  }
  if (!changed) return {m, false};
  return {CopyWithBlocks(m, std::move(blocks)), true};
}

std::pair<std::vector<Message>, bool> DeduplicateReminders(const std::vector<Message>& messages) {
  // {source, text} -> position of the newest user message holding it.
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> newest;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role != message::kRoleUser) continue;
    for (const auto& b : messages[i].content) {
      if (!IsReminderText(b)) continue;
      const auto& t = std::get<message::TextBlock>(b);
      // The index only grows, so the last write is the newest position. The source is part of the
      // key: the same text from two sources counts as two reminders. The views point into
      // messages, which outlives the map.
      newest[{t.reminder_source, t.text}] = i;
    }
  }
  if (newest.empty()) return {messages, false};
  std::vector<Message> out;
  out.reserve(messages.size());
  bool removed = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (m.role != message::kRoleUser) {
      out.push_back(m);
      continue;
    }
    std::vector<message::ContentBlock> kept;
    bool lost = false;
    for (const auto& b : m.content) {
      if (IsReminderText(b)) {
        const auto& t = std::get<message::TextBlock>(b);
        // Every reminder of a user message was entered in the first loop, so at() finds it. Copies
        // inside the newest message share its index and all stay; only a strictly later message
        // displaces one.
        if (newest.at({t.reminder_source, t.text}) > i) {
          lost = true;
          continue;
        }
      }
      kept.push_back(b);
    }
    if (!lost) {
      out.push_back(m);
      continue;
    }
    removed = true;
    // A message that held nothing but repeated reminders would be left with no blocks, so it is
    // dropped and the list gets shorter.
    if (!kept.empty()) out.push_back(CopyWithBlocks(m, std::move(kept)));
  }
  return {std::move(out), removed};
}

std::pair<std::vector<Message>, bool> EngineeringCompress(const std::vector<Message>& messages) {
  auto [deduped, changed] = DeduplicateReminders(messages);
  // Deduplication passes assistant messages through unchanged, so no tool use is missing from the
  // index.
  ToolIndex index = BuildToolIndex(deduped);
  for (auto& m : deduped) {
    if (m.role != message::kRoleUser) continue;
    auto [compressed, c] = CompressUserMessage(index, m);
    if (c) {
      m = std::move(compressed);
      changed = true;
    }
  }
  return {std::move(deduped), changed};
}

bool IsUncompressedToolResultMessage(const Message& m) {
  if (m.role != message::kRoleUser || m.content.empty()) return false;
  for (const auto& b : m.content) {
    const auto* r = std::get_if<message::ToolResultBlock>(&b);
    // One typed text, reminder or placeholder among the blocks is enough to disqualify the
    // message.
    if (r == nullptr || AlreadyCompressed(r->content)) return false;
  }
  return true;
}

std::vector<Message> EngineeringCompressCurrentTurn(const std::vector<Message>& messages) {
  if (messages.empty()) return messages;
  std::size_t accepted = 0;
  for (const auto& m : messages) accepted += IsUncompressedToolResultMessage(m) ? 1 : 0;
  // Rounds down, so of five results two are spared and of one none. With half at 0, split stays at
  // the end and every user message is compressed.
  std::size_t half = accepted / 2;
  std::size_t split = messages.size();
  if (half > 0) {
    std::size_t seen = 0;
    for (std::size_t i = messages.size(); i-- > 0;) {
      // Counts from the end, and seen rises only for qualifying messages. With five results at
      // indexes 1, 3, 5, 7 and 9, half is 2 and split lands on 7, so 1, 3 and 5 are compressed.
      if (IsUncompressedToolResultMessage(messages[i]) && ++seen == half) {
        split = i;
        break;
      }
    }
  }
  ToolIndex index = BuildToolIndex(messages);
  std::vector<Message> out;
  out.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i < split && messages[i].role == message::kRoleUser) {
      out.push_back(CompressUserMessage(index, messages[i]).first);
    } else {
      out.push_back(messages[i]);
    }
  }
  return out;
}

}  // namespace zedod::compactor
