/*
 * Turns rule strings into a tool name plus content and back again. Parsing trims the text, looks
 * for the first unescaped "(" and a closing ")" at the very end, and unescapes what lies between
 * them. Formatting escapes the content so that its own parentheses cannot be taken for the
 * delimiters, and a rule built from a request's parameters goes through the same escaping.
 */
#include "permission/rule_parser.h"

#include "base/text.h"

namespace zedod::permission {
namespace {

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    // Searching resumes after the match, so inserted text is not scanned again. `from` must not be
    // empty: it would match at pos without moving it, and the loop would not end.
    size_t at = text.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The index of the first "(" not escaped by a backslash, or npos.
size_t FindFirstUnescapedOpen(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == '(') return i;
  }
  return std::string_view::npos;
}

// Whether the last character is a ")" preceded by an even number of backslashes.
bool EndsWithUnescapedClose(std::string_view s) {
  if (s.empty() || s.back() != ')') return false;
  size_t backslashes = 0;
  // In `a\)` the single backslash escapes the ")"; in `a\\)` the two form an escaped backslash and
  // the ")" closes the rule.
  for (size_t i = s.size() - 1; i > 0 && s[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 0;
}

}  // namespace

std::string NormalizeLegacyToolName(std::string_view name) {
  if (name == "FileEdit") return "Edit";
  if (name == "FileRead") return "Read";
  if (name == "FileWrite") return "Write";
  return std::string(name);
}

std::string EscapeRuleContent(std::string_view text) {
  // Backslashes go first; doubled later, the ones added before parentheses would be doubled too.
  std::string out = ReplaceAll(text, "\\", "\\\\");
  out = ReplaceAll(out, "(", "\\(");
  return ReplaceAll(out, ")", "\\)");
}

std::string UnescapeRuleContent(std::string_view text) {
  std::string out = ReplaceAll(text, "\\(", "(");
  out = ReplaceAll(out, "\\)", ")");
  return ReplaceAll(out, "\\\\", "\\");
}

RuleValue ParseRule(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return {};
  size_t open = FindFirstUnescapedOpen(s);
  if (open == std::string_view::npos || !EndsWithUnescapedClose(s) || open == s.size() - 1) {
    return RuleValue{NormalizeLegacyToolName(s), ""};
  }
  // For "Bash(ls)" the size is 8 and open is 4, so 2 characters are taken from index 5.
  std::string_view raw = s.substr(open + 1, s.size() - open - 2);
  RuleValue value{NormalizeLegacyToolName(s.substr(0, open)), ""};
  if (!raw.empty() && raw != "*") value.content = UnescapeRuleContent(raw);
  return value;
}

std::string FormatRuleValue(const RuleValue& value) {
  if (value.content.empty()) return value.tool_name;
  return value.tool_name + "(" + EscapeRuleContent(value.content) + ")";
}

std::string FormatRuleFromRequest(const Request& request) {
  const std::string& tool = request.tool_name;
  // A command that is present but empty ends the choice with the bare tool name; file_path and
  // domain are not tried.
  if (const std::string* command = StringParam(request.params, "command")) {
    return command->empty() ? tool : tool + "(" + EscapeRuleContent(*command) + ")";
  }
  if (const std::string* file_path = StringParam(request.params, "file_path")) {
    std::string path = *file_path;
    if (path.starts_with('/')) path = "//" + path.substr(1);
    return path.empty() ? tool : tool + "(" + EscapeRuleContent(path) + ")";
  }
  if (const std::string* domain = StringParam(request.params, "domain")) {
    return tool + "(" + EscapeRuleContent("domain:" + *domain) + ")";
  }
  return tool;
}

}  // namespace zedod::permission
