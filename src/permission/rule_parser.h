// The rule-string syntax: `Tool` or `Tool(content)`, where a backslash inside
// the content escapes the next character ("\(" and "\)" for parentheses, "\\"
// for a backslash). `Tool()` and `Tool(*)` mean the whole tool, and the old
// names FileEdit, FileRead and FileWrite read as Edit, Read and Write. A text
// that does not follow the syntax becomes a tool name that matches no tool, so
// it is inert rather than rejected. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "permission/types.h"

namespace zedod::permission {

// The tool name and content of a rule string; never fails.
RuleValue ParseRule(std::string_view text);

// The tool name alone when the content is empty, else "Tool(escaped content)".
std::string FormatRuleValue(const RuleValue& value);

// The rule that would allow exactly this request: by its "command", else its
// "file_path" (an absolute path written with a leading "//"), else its
// "domain" ("Tool(domain:host)"), else the bare tool name. A parameter that is
// not a string counts as absent.
std::string FormatRuleFromRequest(const Request& request);

// FileEdit, FileRead and FileWrite become Edit, Read and Write; any other name
// is kept (case-sensitive).
std::string NormalizeLegacyToolName(std::string_view name);

// Backslashes doubled, then "(" and ")" each given a backslash in front.
std::string EscapeRuleContent(std::string_view text);
// The reverse: "\(" → "(", "\)" → ")", then "\\" → "\".
std::string UnescapeRuleContent(std::string_view text);

}  // namespace zedod::permission
