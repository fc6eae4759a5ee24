// The Gemini streamGenerateContent request body: the conversation as contents
// of typed parts, the system blocks as one system instruction, the tools as
// function declarations whose schemas are cleaned of the keywords Gemini does
// not take, and the thinking effort as a thinking level. The part records are
// also those the Gemini client (gemini.h) reads back from answers.
//
// Pure functions; called by the Gemini client on the calling thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "message/message.h"
#include "provider/provider.h"
#include "tool/tool.h"

namespace zedod::cli::llm {

struct GeminiInlineData {
  std::string mime_type;
  std::string data;  // base64
};
struct GeminiFunctionCall {
  std::string name;
  std::string args;  // raw JSON; "" when absent
};
struct GeminiFunctionResponse {
  std::string name;
  std::string response;  // raw JSON object
};

struct GeminiPart {
  std::string text;
  bool thought = false;
  std::string thought_signature;
  std::optional<GeminiInlineData> inline_data;
  std::optional<GeminiFunctionCall> function_call;
  std::optional<GeminiFunctionResponse> function_response;
};

struct GeminiContent {
  std::string role;  // "user" or "model"; "" for the system instruction
  std::vector<GeminiPart> parts;
};

// {text?, thought?, thoughtSignature?, inlineData?, functionCall?,
// functionResponse?}.
void WriteJSON(base::json::Writer& w, const GeminiPart& part);
// {role?, parts}.
void WriteJSON(base::json::Writer& w, const GeminiContent& content);

// The JSON body of a call. Fails when a tool result answers no earlier tool
// use of the conversation.
base::Result<std::string> BuildGeminiRequest(const provider::ChatParams& params);

// One content per message that yields parts ("model" for the assistant,
// "user" otherwise); tool results carry the name of their tool use.
base::Result<std::vector<GeminiContent>> ConvertMessagesToGeminiContents(
    const std::vector<message::Message>& messages);

// The "thinkingLevel" of an effort; nullopt for no thinking configuration.
std::optional<std::string> GeminiThinkingLevel(std::string_view effort);

// The schema without the keywords Gemini refuses; "" stays "", text that is
// not JSON (or nested deeper than base::json::kMaxValueDepth) comes back
// unchanged. Objects are written with sorted keys.
std::string SanitizeGeminiSchema(std::string_view schema);

// Removes the refused keywords wherever they are schema keywords: the names
// of "properties" are parameter names and stay (their schemas are cleaned),
// and the data of "default" and "enum" is left as it is.
base::json::Json StripGeminiUnsupported(const base::json::Json& schema);

}  // namespace zedod::cli::llm
