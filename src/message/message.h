// Conversation messages and their content blocks, and their one JSON form.
//
// A Message is a plain value: a role, an ordered list of content blocks,
// optional token usage and metadata, and the two ids that link messages into a
// chain. MarshalJSON/UnmarshalJSON give the only serialised form, used by the
// session log, the model clients and everything else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zedod::message {

using Role = std::string;
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";

struct TextBlock {
  std::string text;
  // Empty for what the user or the model wrote; for injected text, where it
  // came from: a reminder provider's name, "user_interject", "task_notification",
  // "skill_content", "cli_caveat", "cli_bash", "cli_command".
  std::string reminder_source;
  // Asks the model client for a prompt-cache breakpoint at this block.
  bool cache = false;
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};

struct ToolUseBlock {
  std::string id;
  std::string name;
  base::json::RawJson input;  // the call's arguments, a JSON object as written
  std::string signature;      // opaque; sent back unchanged
  friend bool operator==(const ToolUseBlock&, const ToolUseBlock&) = default;
};

struct ToolResultBlock {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
  friend bool operator==(const ToolResultBlock&, const ToolResultBlock&) = default;
};

struct ThinkingBlock {
  std::string thinking;
  std::string signature;
  friend bool operator==(const ThinkingBlock&, const ThinkingBlock&) = default;
};

struct RedactedThinkingBlock {
  std::string data;
  friend bool operator==(const RedactedThinkingBlock&, const RedactedThinkingBlock&) = default;
};

struct ImageBlock {
  std::string media_type;  // such as "image/png"
  std::string data;        // standard base64
  friend bool operator==(const ImageBlock&, const ImageBlock&) = default;
};

// A built-in slash command the user invoked; replaced by its prompt text
// before the model is called.
struct CommandBlock {
  std::string name;
  friend bool operator==(const CommandBlock&, const CommandBlock&) = default;
};

// The closed family of content blocks.
using ContentBlock = std::variant<TextBlock, ToolUseBlock, ToolResultBlock, ThinkingBlock,
                                  RedactedThinkingBlock, ImageBlock, CommandBlock>;

// "text", "tool_use", "tool_result", "thinking", "redacted_thinking", "image", "command".
std::string_view BlockType(const ContentBlock& block);

struct TokenUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

using MessageKind = std::string;
inline constexpr std::string_view kKindUserInput = "user_input";
inline constexpr std::string_view kKindSummary = "summary";
inline constexpr std::string_view kKindTurnBoundary = "turn_boundary";

using TrustedUserEventKind = std::string;
inline constexpr std::string_view kTrustedAskUserQuestionAnswer = "ask_user_question_answer";
inline constexpr std::string_view kTrustedPlanApproved = "plan_approved";
inline constexpr std::string_view kTrustedUserText = "user_text";

struct TrustedUserQuestionAnswer {
  std::string question;
  std::string answer;
  std::string notes;
  friend bool operator==(const TrustedUserQuestionAnswer&,
                         const TrustedUserQuestionAnswer&) = default;
};

// An answer that came from the user through a tool, recorded so later checks
// can treat it as the user's own statement.
struct TrustedUserEvent {
  TrustedUserEventKind kind;
  std::string tool_use_id;
  std::vector<TrustedUserQuestionAnswer> question_answers;
  std::string plan_path;
  std::string text;
  friend bool operator==(const TrustedUserEvent&, const TrustedUserEvent&) = default;
};

struct MessageMeta {
  MessageKind kind;
  int64_t turn_id = 0;
  std::string provider;
  std::string model;
  std::vector<TrustedUserEvent> trusted_user_events;
  friend bool operator==(const MessageMeta&, const MessageMeta&) = default;
};

struct Message {
  Role role;
  std::vector<ContentBlock> content;
  std::optional<TokenUsage> usage;
  std::optional<MessageMeta> meta;
  std::string uuid;
  std::string parent_uuid;
  friend bool operator==(const Message&, const Message&) = default;
};

// The JSON form: {"role","content","usage"?,"meta"?,"uuid","parent_uuid"}.
// Fails only when a tool-use input is not valid JSON.
base::Result<std::string> MarshalJSON(const Message& message);
// Writes the same form into a writer, for records that embed messages.
void WriteJSON(base::json::Writer& writer, const Message& message);
// Reads the JSON form; unknown keys are ignored (but must be valid JSON),
// keys match ignoring case and the last match wins, tool input is kept as
// written ("null" included). Fails on invalid JSON anywhere, on nesting deeper
// than 10,000 levels and on anything after the value (with Go's syntax error
// text), on a wrong type, and with "unknown content block type: <type>".
// Any thread.
base::Result<Message> UnmarshalJSON(std::string_view text);

// The chain that ends at the last message, following parent links back;
// branches left behind and duplicates are left out. Never fails; a cycle ends
// the walk.
std::vector<Message> ResolveActiveChain(const std::vector<Message>& messages);
// The same chain as indices into `messages`, oldest first; a uuid stands for
// its last message.
std::vector<std::size_t> ActiveChainIndices(const std::vector<Message>& messages);

}  // namespace zedod::message
