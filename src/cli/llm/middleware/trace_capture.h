// Trace capture of model calls: the request and response of each call
// recorded as attributes of the span current in the call's context (the
// agent's "chat" span), in the OpenTelemetry generative-AI names
// (gen_ai.input.messages, gen_ai.output.messages, gen_ai.system_instructions,
// gen_ai.request.params) beside zedod.gen_ai.wire.request/response and
// zedod.gen_ai.tool.count/names.
//
// The wire attributes carry whole bodies with inline image data replaced by a
// marker (sanitising); the message attributes carry previews in which long tool
// inputs and results and opaque reasoning tokens are cut. This file holds the
// machinery and the content-block previewer of the Messages and Responses
// layouts; each client supplies the pieces that know its own JSON layout.
//
// Capture never fails a call: every decoding problem falls back to the text at
// hand. Nothing is done when ZEDOD_OTEL_CAPTURE_CONTENT is exactly "false",
// the body is empty or the span is not recording. Everything here is safe to
// call from any thread (the only shared values are immutable).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "platform/trace/trace.h"

namespace zedod::cli::llm::middleware {

// A rewritten text and whether anything changed.
struct Preview {
  std::string text;
  bool changed = false;
};

// A rule for string leaves.
using LeafRule = Preview (*)(std::string_view);

// A previewed string keeps at most this many bytes; a reasoning token longer
// than kSignatureLimit keeps exactly that many.
inline constexpr std::size_t kPreviewLimit = 512;
inline constexpr std::size_t kSignatureLimit = 128;

// Every data URL ("data:<type>/<subtype>;base64,<payload>") becomes
// "data:<type>/<subtype>;base64,[redacted <n> chars]".
Preview RedactDataURLs(std::string_view text);
// The sanitising leaf rule: RedactDataURLs.
Preview SanitizeStringLeaf(std::string_view text);
// Redaction, then a cut at the last character boundary at or before byte 512
// followed by "...[truncated <n> bytes]".
Preview PreviewStringLeaf(std::string_view text);
// Texts over 128 bytes: their first 128 bytes and "...[truncated <n> bytes]".
Preview PreviewReasoningSignature(std::string_view text);

// Depth-first walk of a generic value: an object whose "type" is "base64"
// with a string "data" gets "[redacted base64 payload: <n> chars]" as its
// data; strings go through `leaf`. Returns whether anything changed.
bool WalkJSONValue(base::json::Json& value, LeafRule leaf);

// The body with data URLs and base64 payload objects redacted; the body as
// received when it is not JSON or nothing changed. Never shortens strings.
std::string SanitizeJSONPayload(std::string_view body);

// A JSON object held as its members' raw texts; re-encoded with its keys in
// ascending order.
using RawObject = std::map<std::string, std::string, std::less<>>;
std::optional<RawObject> DecodeRawObject(std::string_view text);
std::string EncodeRawObject(const RawObject& object);

// Applies `leaf` to the string member `key`; true when it was rewritten.
bool PreviewStringField(RawObject& object, std::string_view key, LeafRule leaf);

// The content-block rule by the block's "type": reasoning tokens cut
// ("thinking" signature, "redacted_thinking" data, "reasoning"
// encrypted_content), tool_use input and tool_result content previewed, every
// other block sanitised.
bool PreviewContentBlockFields(RawObject& block);

using ObjectRule = std::function<bool(RawObject&)>;
// Applies `rule` to each object element of a JSON array.
Preview RewriteJSONArray(std::string_view text, const ObjectRule& rule);
// RewriteJSONArray with PreviewContentBlockFields.
Preview PreviewContentBlocks(std::string_view text);
// Messages previewer of the Messages layout ([{role, content: [blocks]}]):
// each message keeps only "role" and "content".
std::string TruncateMessageBlocks(std::string_view text);

using ResponsePreviewer = std::function<Preview(std::string_view body)>;
using ArrayPreviewer = std::function<Preview(std::string_view array)>;
// Previews the array in member `field` of a response object.
ResponsePreviewer PreviewObjectField(std::string field, ArrayPreviewer previewer);
// PreviewObjectField with PreviewContentBlocks.
ResponsePreviewer PreviewByContentField(std::string field);

// Tool names of a request's "tools" member (one entry per tool, "" for a tool
// without a name); nothing when it does not decode.
std::vector<std::string> ToolNamesByName(std::string_view raw_tools);
std::vector<std::string> ToolNamesByFunctionName(std::string_view raw_tools);

using NameExtractor = std::vector<std::string> (*)(std::string_view raw_tools);
using ToolSummarizer = std::function<void(platform::trace::Span& span, std::string_view raw_tools)>;
// Sets zedod.gen_ai.tool.count (entries found) and zedod.gen_ai.tool.names
// (the non-empty names joined by ","), or nothing when there are none.
ToolSummarizer EmitToolSummary(NameExtractor extractor);
// The summarizers of the chat-completions layout and of the Messages and
// Responses layouts, built once.
const ToolSummarizer& ToolSummaryByFunctionName();
const ToolSummarizer& ToolSummaryByName();

// What a client supplies to the request side. Empty functions are absent.
struct RequestCapture {
  std::string messages_key;
  std::string system_key;
  std::function<std::string(std::string_view)> messages_previewer;
  std::function<std::string(std::string_view)> system_extractor;
  ToolSummarizer tool_summarizer;
};

// Whether capture is on: ZEDOD_OTEL_CAPTURE_CONTENT is not exactly "false".
bool CaptureEnabled();
// Whether a capture on `ctx` would record anything: capture is on and the
// context's span records. Lets a client skip assembling a response body.
bool CaptureActive(const base::Context& ctx);

void SafeSet(platform::trace::Span& span, std::string_view key, std::string value);

// Records the request body before it is sent.
void CaptureRequest(const base::Context& ctx, std::string_view body, const RequestCapture& spec);
// Records a complete successful response.
void CaptureResponse(const base::Context& ctx, std::string_view body,
                     const ResponsePreviewer& previewer);

}  // namespace zedod::cli::llm::middleware
