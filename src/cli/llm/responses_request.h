// The OpenAI Responses request body: the conversation as input items, the
// system blocks as instructions, the tools as function tools and the thinking
// effort as reasoning options (always asking for reasoning summaries and the
// encrypted reasoning content, so that reasoning can be handed back on the
// next call).
//
// Pure functions of the call parameters and the model table; called by the
// OpenAI Responses client (responses.h) on the calling thread. The item
// record is shared with the client, which reads it back from answers.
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

struct ResponsesContent {
  std::string type;  // "input_text", "output_text", "input_image"
  std::string text;
  std::string image_url;
  friend bool operator==(const ResponsesContent&, const ResponsesContent&) = default;
};

struct ReasoningSummary {
  std::string type;  // "summary_text"
  std::string text;
  friend bool operator==(const ReasoningSummary&, const ReasoningSummary&) = default;
};

// An input or output item: "message", "function_call", "function_call_output"
// or "reasoning".
struct ResponsesItem {
  std::string type;
  std::string role;
  std::vector<ResponsesContent> content;
  // Absent: not written; present and empty: written as [].
  std::optional<std::vector<ReasoningSummary>> summary;
  std::string encrypted_content;
  std::string call_id;
  std::string name;
  std::string arguments;  // the call's JSON arguments as text
  std::string output;
  friend bool operator==(const ResponsesItem&, const ResponsesItem&) = default;
};

// {type, role?, content?, summary?, encrypted_content?, call_id?, name?,
// arguments?, output?}.
void WriteJSON(base::json::Writer& w, const ResponsesItem& item);

struct ResponsesTool {
  std::string name;
  std::string description;
  base::json::RawJson parameters;
  friend bool operator==(const ResponsesTool&, const ResponsesTool&) = default;
};

// The JSON body of a call: {model, instructions?, input, tools?,
// max_output_tokens?, reasoning?, store: false, stream, include?}. Fails only
// when a tool schema is not valid JSON.
base::Result<std::string> BuildResponsesParams(const provider::ChatParams& params, bool stream);

// The conversation as input items, after dropping reasoning made by another
// provider or another model.
std::vector<ResponsesItem> ConvertMessagesToResponsesInput(
    const std::vector<message::Message>& messages, std::string_view model);

// Function tools sorted by name; the caller's list keeps its order.
std::vector<ResponsesTool> ConvertToolsToResponses(const std::vector<tool::Definition>& tools);

}  // namespace zedod::cli::llm
