// What the agent's spans say about content: previews of tool arguments and
// results and a compact JSON form of messages, with base64 payloads and data
// URLs replaced by their lengths and long texts cut, so that no image or file
// body reaches a trace.
//
// Used by the run span (the input messages) and the tool spans (arguments and
// result). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "message/message.h"

namespace zedod::agent {

// The longest text a preview or a traced tool result keeps, in bytes.
inline constexpr std::size_t kTraceTextLimit = 512;

// A leaf rule's answer: the new text, and whether it differs.
struct TraceLeaf {
  std::string text;
  bool changed = false;
};
using TraceLeafRule = TraceLeaf (*)(std::string_view);

// Every data URL ("data:<type>/<subtype>;base64,<payload>") replaced by
// "data:<type>/<subtype>;base64,[redacted N chars]".
TraceLeaf SanitizeStringLeaf(std::string_view text);
// SanitizeStringLeaf, then cut to kTraceTextLimit with the cut marker.
TraceLeaf PreviewStringLeaf(std::string_view text);

// Walks `value` in place: an object whose "type" is "base64" and whose "data"
// is a string gets its data replaced by "[redacted base64 payload: N chars]";
// every string is passed through `leaf`. Returns whether anything changed.
// Iterative, so that no nesting exhausts the stack.
bool WalkJSONValue(base::json::Json& value, TraceLeafRule leaf);

// `text` with base64 data removed (inside JSON when it is JSON); no length
// limit.
std::string SanitizeJSONString(std::string_view text);
// `text` cut back to a character boundary at or before kTraceTextLimit bytes,
// followed by "...[truncated N bytes]"; unchanged when short enough.
std::string TruncateContent(std::string_view text);
// The preview of a tool call's input: JSON stays JSON (its strings sanitised
// and cut), anything else becomes a JSON string of its cut text.
std::string PreviewRawJSONForTracing(std::string_view raw);
// The traced JSON form of `messages`; "" when it cannot be encoded.
std::string MarshalMessages(const std::vector<message::Message>& messages);

}  // namespace zedod::agent
