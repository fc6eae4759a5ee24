// Decoding the JSON payloads of model answers into plain records: the events
// of an OpenAI Responses stream, a whole Responses answer, and the chunks of
// a Gemini stream.
//
// Payloads are read with simdjson (the one file of this package that uses
// it, outside the shared precompiled header), with Go's decoding rules:
// members matched by name exactly or ignoring case, the last match winning;
// null leaves a field as it was; a value of the wrong type, or a number that
// is not an integer where one is expected, fails the record. Text that
// simdjson refuses but Go reads (invalid UTF-8, which reads as U+FFFD) is
// normalised by base::json first; syntax errors are worded as Go words them.
//
// Pure functions; each thread keeps its own parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/llm/gemini_request.h"
#include "cli/llm/responses_request.h"

namespace zedod::cli::llm {

// A whole Responses answer, from a non-streaming body or the "response"
// of a "response.completed" event.
struct ResponsesUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cached_tokens = 0;  // input_tokens_details.cached_tokens
};
struct ResponsesResponse {
  std::string id;
  std::vector<ResponsesItem> output;
  std::optional<ResponsesUsage> usage;
  std::optional<std::string> incomplete_reason;  // incomplete_details.reason
};

base::Result<ResponsesResponse> DecodeResponsesResponse(std::string_view json);

// One event of a Responses stream. Only what the event's type needs is
// decoded: the item of "response.output_item.added" and ".done", the
// response of "response.completed", the error texts of "error" and
// "response.failed".
struct ResponsesEvent {
  std::string type;
  int64_t output_index = 0;
  std::string delta;
  std::optional<ResponsesItem> item;          // absent, null or undecodable: nullopt
  std::optional<ResponsesResponse> response;  // the same
  std::string message;                        // "error": "message", else "error"."message"
  std::string failed_message;                 // "response.failed": "response"."error"."message"
  std::string failed_code;                    // and its "code"
};

// Nullopt when the payload is not a JSON object of the event's form.
std::optional<ResponsesEvent> DecodeResponsesEvent(std::string_view json);

// One chunk of a Gemini stream.
struct GeminiUsage {
  int64_t prompt = 0;
  int64_t candidates = 0;
  int64_t thoughts = 0;
  int64_t cached = 0;
  int64_t total = 0;
};
struct GeminiCandidate {
  std::vector<GeminiPart> parts;  // function-call arguments as written
  std::string finish_reason;
  int64_t index = 0;
};
struct GeminiChunk {
  std::vector<GeminiCandidate> candidates;
  std::optional<GeminiUsage> usage;
  std::string block_reason;
};

base::Result<GeminiChunk> DecodeGeminiChunk(std::string_view json);

}  // namespace zedod::cli::llm
