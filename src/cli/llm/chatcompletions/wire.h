// The chat-completions wire: the request body the client sends for the
// vendors "minimax", "moonshotai", "z-ai", "deepseek" and "alibaba" (the
// conversation as chat messages, the tools, each vendor's thinking switch and
// ephemeral cache marks), and the answers it reads back (a whole response or
// the chunks of a stream).
//
// Pure functions; the chat-completions client (client.h) calls them on the
// calling thread (requests, whole answers) or on a call's stream task (chunks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "message/message.h"
#include "provider/provider.h"
#include "tool/tool.h"

namespace zedod::cli::llm::chatcompletions {

// {type: "text", text?, cache_control?: {type: "ephemeral"}}.
struct ContentPart {
  std::string text;
  bool cache = false;
  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

// A message's content: not set, a string (written even when empty), or parts.
using Content = std::variant<std::monostate, std::string, std::vector<ContentPart>>;

// {id, type: "function", function: {name, arguments}}.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // the input as JSON text
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// {role, content?, reasoning_content?, name?, tool_calls?, tool_call_id?}.
struct ChatMessage {
  std::string role;
  Content content;
  std::string reasoning_content;
  std::string name;
  std::vector<ToolCall> tool_calls;
  std::string tool_call_id;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// {type: "function", function: {name, description?, parameters?}}.
struct ChatTool {
  std::string name;
  std::string description;
  base::json::RawJson parameters;
};

// The request body; optional members are written only when set.
struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::vector<ChatTool> tools;
  int max_tokens = 0;
  std::optional<double> temperature;
  std::vector<std::string> stop;
  bool stream = false;  // also writes stream_options {include_usage: true}
  std::optional<bool> enable_thinking;
  std::optional<bool> preserve_thinking;
  std::string reasoning_effort;
  std::string thinking_type;  // "thinking": {"type": ...}
  bool tool_stream = false;
};

void WriteJSON(base::json::Writer& w, const ChatMessage& m);
void WriteJSON(base::json::Writer& w, const ChatRequest& r);

// The vendor of a model id: the text before the first "/", "anthropic" when
// there is none or it comes first.
std::string VendorOf(std::string_view model);

// The encoded request body of a call. Fails for a message role other than
// "user" and "assistant" ("unsupported role: <role>") and when a tool schema
// or tool input is not valid JSON.
base::Result<std::string> BuildRequest(bool stream, const provider::ChatParams& params);

// The steps of BuildRequest.
// Non-empty system texts joined by a blank line; the blocks' cache flags are
// not used.
std::string MergeSystem(const std::vector<provider::SystemBlock>& system);
base::Result<std::vector<ChatMessage>> MessageToWire(const message::Message& m);
// The tool results as "tool" messages, each right after the previous one, then
// the message's texts joined by "\n" as one "user" message; a single empty
// "user" message when there is neither. Images and other blocks are dropped.
std::vector<ChatMessage> UserMessageToWire(const message::Message& m);
ChatMessage AssistantMessageToWire(const message::Message& m);
// Sorted by name; the caller's list keeps its order.
std::vector<ChatTool> ConvertToolsOpenAI(const std::vector<tool::Definition>& tools);
void ApplyThinking(ChatRequest& request, const provider::ChatParams& params);
// Ephemeral marks on a leading system message and on the last message, for
// the five chat-completions vendors only.
void ApplyCache(std::vector<ChatMessage>& messages, std::string_view vendor);

// ---- answers ----

struct Usage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  bool has_details = false;  // "prompt_tokens_details" present
  int64_t cached_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t prompt_cache_hit_tokens = 0;
};

// The usage counts as the conversation records them: cache creation from the
// details, cache read from the details or else the cache-hit count, input the
// rest of the prompt (never below 0).
message::TokenUsage MapUsage(const std::optional<Usage>& usage);

// "stop" and "content_filter" -> "end_turn", "length" -> "max_tokens",
// "tool_calls" and "function_call" -> "tool_use"; others unchanged.
std::string MapFinishReason(std::string_view finish_reason);

// A whole (non-streamed) answer: the first choice and the usage.
struct CompletionResponse {
  std::string id;
  std::size_t choice_count = 0;
  ChatMessage message;  // the first choice's; parts' texts concatenated into the string
  std::optional<std::string> finish_reason;
  std::optional<Usage> usage;
};
base::Result<CompletionResponse> DecodeResponse(std::string_view json);

struct ToolCallDelta {
  int64_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;
};
struct ChoiceDelta {
  std::string content;
  std::string reasoning_content;
  std::vector<ToolCallDelta> tool_calls;
  std::string finish_reason;
};
// One chunk of a stream.
struct StreamChunk {
  std::string id;
  std::vector<ChoiceDelta> choices;
  std::optional<Usage> usage;
};
base::Result<StreamChunk> DecodeChunk(std::string_view json);

}  // namespace zedod::cli::llm::chatcompletions
