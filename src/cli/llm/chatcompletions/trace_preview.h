// Trace capture of the chat-completions layout: the previewers of its request
// messages and response choices and the extraction of its system text, used
// by the chat-completions client around each call (see
// cli/llm/middleware/trace_capture.h for the machinery). Stateless; safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "cli/llm/middleware/trace_capture.h"

namespace zedod::cli::llm::chatcompletions {

// The request's "messages" previewed: system messages left out (their text is
// recorded as the system instructions), tool results and assistant tool-call
// arguments cut; every message re-encoded with sorted keys when anything
// changed.
std::string PreviewChatCompletionsMessages(std::string_view text);
// The text of the first system message, flattened; "" when there is none.
std::string ExtractChatCompletionsSystem(std::string_view text);
// Message content as trace text: a string as it is, parts concatenated with
// their cache marks ("\n[cache_control: <json>]"), anything else as raw JSON.
std::string FlattenContentForTrace(std::string_view raw);

// Each tool call's function "arguments" previewed as one string.
middleware::Preview PreviewChatCompletionsToolCalls(std::string_view text);
// The "tool_calls" of an assistant message previewed.
bool PreviewChatCompletionsAssistantMsg(middleware::RawObject& message);
// Each choice's "message" previewed as an assistant message.
middleware::Preview PreviewChatCompletionsChoices(std::string_view text);

// The request side with the chat-completions pieces: messages and system from
// "messages", tools summarized by function name.
void CaptureChatCompletionsRequest(const base::Context& ctx, std::string_view body);
// The response side, previewing "choices".
void CaptureChatCompletionsResponse(const base::Context& ctx, std::string_view body);

}  // namespace zedod::cli::llm::chatcompletions
