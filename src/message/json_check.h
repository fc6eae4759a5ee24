// A JSON syntax check with the rules and the error texts of the Go scanner
// that first wrote our session logs: "invalid character 'x' looking for
// beginning of value", "unexpected end of JSON input", "invalid character '['
// exceeded max depth" for nesting beyond 10,000 levels. Bytes of strings are
// not checked for UTF-8 (invalid bytes read as U+FFFD), escapes are.
//
// Used by the message decoder for the spans it does not decode itself (tool
// input, unknown members) and for the text of any syntax error. Iterative:
// no input can exhaust the stack. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zedod::message {

// The deepest nesting of arrays and objects any reader accepts.
inline constexpr int kMaxJsonDepth = 10000;

// Nothing when `text` is exactly one JSON value with optional white space
// around it, nested no deeper than kMaxJsonDepth counting `outer_depth`
// containers that enclose it; else the error's text.
std::optional<std::string> CheckJson(std::string_view text, int outer_depth = 0);

}  // namespace zedod::message
