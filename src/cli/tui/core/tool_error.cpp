/*
 * Turns a failed tool call's raw error text into a short phrase by searching it for known
 * fragments. The wrapper tag is stripped first, then the checks for the named tool run in order
 * and the first hit decides. Wordings that may differ in case are sought in a lowercased copy, the
 * tools' own messages in the text as it stands.
 */
#include "cli/tui/core/tool_error.h"

#include <initializer_list>

namespace zedod::cli::tui::core {
namespace {

constexpr std::string_view kOpenTag = "<tool_use_error>";
constexpr std::string_view kCloseTag = "</tool_use_error>";

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// The result is a view into the caller's buffer, so it must not outlive that. The closing tag is
// sought after the opening one, and anything behind it is dropped.
std::string_view StripToolUseErrorTag(std::string_view text) {
  if (!text.starts_with(kOpenTag)) return text;
  size_t end = text.find(kCloseTag, kOpenTag.size());
  if (end == std::string_view::npos) return text;
  return text.substr(kOpenTag.size(), end - kOpenTag.size());
}

std::string SummarizeToolError(std::string_view tool, std::string_view error) {
  std::string_view text = StripToolUseErrorTag(error);
  const std::string lower = AsciiLower(text);
  const bool not_found = ContainsAny(lower, {"no such file", "file does not exist",
                                             "cannot find the file", "cannot find the path"});
  constexpr std::string_view kModified = "file has been modified since last read";
  if (tool == "Read") {
    if (not_found) return "File not found";
    if (ContainsAny(lower, {"is a directory"})) return "Path is a directory, use Glob instead";
    return "Error reading file";
  }
  if (tool == "Edit") {
    if (ContainsAny(text, {kModified})) return "File modified since last read — re-read it";
    if (ContainsAny(text, {"old_string not found in file"})) return "old_string not found in file";
    if (not_found) return "File not found";
    return "Error editing file";
  }
  if (tool == "Write") {
    if (ContainsAny(text, {kModified})) return "File modified since last read — re-read it";
    if (ContainsAny(lower, {"is a directory"})) return "Path is a directory, not a file";
    if (ContainsAny(lower, {"permission denied", "access is denied"})) return "Permission denied";
    return "Error writing file";
  }
  // Other tools keep their full text, copied because the view belongs to the caller.
  return std::string(text);
}

}  // namespace zedod::cli::tui::core
