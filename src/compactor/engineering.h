// Engineering compaction: shrinks a conversation by fixed rules, without a
// model call. Old tool results of the tools in the rule table become one-line
// placeholders naming what was asked, images on the user side become a
// notice, and reminders that a later message repeats are dropped.
//
// Used by the summarising compactor; every function is pure (its input is
// never changed, unchanged messages are copied as they are), so any thread
// may call them.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "message/message.h"

namespace zedod::compactor {

inline constexpr std::string_view kImageClearedNotice = "[Image cleared to save context]";

struct ToolInfo {
  std::string name;
  std::string input;  // raw JSON as the model wrote it
};
using ToolIndex = std::unordered_map<std::string, ToolInfo>;

// Tool-use id to tool name and input, from every assistant message.
ToolIndex BuildToolIndex(const std::vector<message::Message>& messages);

// Whether a tool result already holds one of the compaction markers.
bool AlreadyCompressed(std::string_view text);

// The content a tool result keeps: the placeholder of its tool's rule when
// that is shorter, else `content` itself.
std::string CompressToolResultContent(std::string_view tool_use_id, const std::string& content,
                                      const ToolIndex& index);

// One user message with its tool results and images replaced; the flag
// tells whether anything changed.
std::pair<message::Message, bool> CompressUserMessage(const ToolIndex& index,
                                                      const message::Message& message);

// Drops each reminder from the user messages before the newest one that
// repeats it; a message left without blocks is dropped whole.
std::pair<std::vector<message::Message>, bool> DeduplicateReminders(
    const std::vector<message::Message>& messages);

// Reminder dedup, then every user message compressed.
std::pair<std::vector<message::Message>, bool> EngineeringCompress(
    const std::vector<message::Message>& messages);

// Compresses the current turn but spares the newer half of its uncompressed
// tool-result messages (and everything after the older of them).
std::vector<message::Message> EngineeringCompressCurrentTurn(
    const std::vector<message::Message>& messages);

// A user message of tool results only, none of them compressed yet.
bool IsUncompressedToolResultMessage(const message::Message& message);

}  // namespace zedod::compactor
