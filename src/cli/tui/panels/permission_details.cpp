/*
 * Turns a permission request into a label key and a bounded text. RequestDetails picks one source
 * in a fixed order: all the parameters when the tool name starts with mcp__, else a diff, else a
 * content parameter. A diff is first thinned by CompactDiff, and every source ends in HeadOf,
 * which applies both limits. Lines are handled as views into the input; the returned strings own
 * their text.
 */
#include "cli/tui/panels/permission_details.h"

#include <algorithm>
#include <vector>

#include "base/json.h"
#include "cli/i18n/i18n.h"

namespace zedod::cli::tui::core {

namespace {

// What the panel is given to wrap: wrapping is the costly part of drawing it.
constexpr size_t kDetailLines = 400;
constexpr size_t kDetailBytes = 64 * 1024;
// Unchanged lines kept around each run of changes.
constexpr int kDiffContext = 3;

// A final newline adds no empty line, but empty lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < s.size()) out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

bool Unchanged(std::string_view line) { return line.empty() || line.front() == ' '; }

}  // namespace

std::string HeadOf(std::string_view text, size_t max_lines, size_t max_bytes) {
  size_t end = 0;
  size_t lines = 0;
  while (end < text.size() && lines < max_lines) {
    const size_t nl = text.find('\n', end);
    end = nl == std::string_view::npos ? text.size() : nl + 1;
    ++lines;
  }
  // The byte limit catches what the line limit cannot, such as one huge line.
  if (end > max_bytes) {
    end = max_bytes;
    // Back to the start of a character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  if (end >= text.size()) return std::string(text);
  std::string_view kept = text.substr(0, end);
  const std::string_view rest = text.substr(end);
  // A line cut in two counts as left out.
  const bool mid_line = !kept.empty() && kept.back() != '\n';
  // "abcdef\ngh" cut after 3 bytes leaves "def\ngh": one newline plus an unfinished last line, so
  // 2 more lines.
  const size_t more = static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n')) +
                      (rest.back() != '\n' ? 1 : 0);
  std::string out(kept);
  if (mid_line) out += '\n';
  out += i18n::T("permission.more_lines", static_cast<int>(more));
  return out;
}

std::string CompactDiff(std::string_view diff, int context) {
  std::vector<std::string_view> lines = SplitLines(diff);
  size_t first = 0;
  if (first < lines.size() && lines[first].starts_with("--- ")) ++first;
  if (first < lines.size() && lines[first].starts_with("+++ ")) ++first;
  const size_t n = lines.size();
  // Distance from each line to the nearest change, capped.
  std::vector<int> near(n, context + 1);
  int d = context + 1;
  for (size_t i = first; i < n; ++i) {
    d = Unchanged(lines[i]) ? std::min(d + 1, context + 1) : 0;
    near[i] = d;
  }
  d = context + 1;
  // With context 1, the lines " a", " b", "-c", " d", " e" get 2, 2, 0, 1, 2 going down and 2, 1,
  // 0, 1, 2 after this pass, so only a and e are left out.
  for (size_t i = n; i-- > first;) {
    d = Unchanged(lines[i]) ? std::min(d + 1, context + 1) : 0;
    near[i] = std::min(near[i], d);
  }
  std::string out;
  bool gap = false;
  for (size_t i = first; i < n; ++i) {
    if (near[i] > context) {
      gap = true;
      continue;
    }
    if (gap) out += "…\n";
    gap = false;
    out.append(lines[i]).push_back('\n');
  }
  // Without this return, the mark added below would stand alone.
  if (out.empty()) return out;  // nothing changes
  if (gap) out += "…\n";
  out.pop_back();
  return out;
}

std::optional<PermissionDetails> RequestDetails(const permission::Request& req) {
  if (req.tool_name.starts_with("mcp__")) {
    base::json::Json args = base::json::Json::object();
    for (const auto& [key, value] : req.params) args[key] = value;
    // Invalid UTF-8 is replaced, because the default handler would throw.
    return PermissionDetails{
        "permission.arguments",
        HeadOf(args.dump(2, ' ', false, base::json::Json::error_handler_t::replace), kDetailLines,
               kDetailBytes)};
  }
  if (const std::string* diff = permission::StringParam(req.params, "diff")) {
    // Compacting before cutting spends the limits on the changes and their context.
    return PermissionDetails{"permission.changes",
                             HeadOf(CompactDiff(*diff, kDiffContext), kDetailLines, kDetailBytes)};
  }
  if (const std::string* content = permission::StringParam(req.params, "content")) {
    return PermissionDetails{"permission.content", HeadOf(*content, kDetailLines, kDetailBytes)};
  }
  return std::nullopt;
}

}  // namespace zedod::cli::tui::core
