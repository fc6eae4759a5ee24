// The short phrase shown for a failed file tool call, from the tool's
// error text. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace zedod::cli::tui::core {

// The text between a leading "<tool_use_error>" and the first
// "</tool_use_error>"; the text unchanged when it is not wrapped so.
std::string_view StripToolUseErrorTag(std::string_view text);

// A fixed English phrase for Read, Edit and Write failures ("File not
// found", "Permission denied", ...); for any other tool the stripped text.
std::string SummarizeToolError(std::string_view tool, std::string_view error);

}  // namespace zedod::cli::tui::core
