/*
 * Estimates each turn's line changes by replaying tool calls from the messages. ComputeTurnChanges
 * cuts the conversation into ranges at the snapshots' messages and hands each to ReplayTurn, which
 * counts lines and updates a shared map of what every file was last seen to hold. That map is what
 * lets a Write know how many lines it replaced, so ranges must be replayed in message order and
 * only once. FormatTurnChanges then renders one result.
 */
#include "cli/tui/core/turn_changes.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <variant>

#include "base/json.h"
#include "base/text.h"
#include "fmt/format.h"
#include "platform/termui/color.h"
#include "platform/termui/style.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

namespace turn_changes_detail {

// The flag separates a file seen to be empty from one never seen: writing over the first counts as
// a replacement, over the second as a new file.
struct FileContentState {
  std::string content;
  bool known = false;
};

// A string literal's text; none when it is not a string.
std::optional<std::string> StringValue(std::string_view literal) {
  // The literal still has its quotes, so numbers, objects and a lone quote fail here.
  if (literal.size() < 2 || literal.front() != '"') return std::nullopt;
  const std::string_view inner = literal.substr(1, literal.size() - 2);
  // Most paths, and texts without escapes, need no decoding.
  if (inner.find('\\') == std::string_view::npos && base::ValidUTF8(inner)) {
    return std::string(inner);
  }
  auto parsed = base::json::Parse(literal);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  return parsed->get<std::string>();
}

// The string fields of a tool input by key, a key matching as JSON records
// match (ignoring case, the last match winning, null leaving the field
// empty); none when the input is not a JSON object or a field is not a
// string. Only the fields asked for are decoded: inputs can be large.
std::optional<std::vector<std::string>> ToolInputFields(
    std::string_view input, std::initializer_list<std::string_view> keys) {
  auto members = base::json::ObjectMembers(input);
  if (!members) return std::nullopt;
  // A key that never appears leaves its slot empty, so callers test the path for emptiness
  // themselves.
  std::vector<std::string> out(keys.size());
  for (const auto& [key, value] : *members) {
    size_t i = 0;
    for (std::string_view want : keys) {
      if (key == want || base::json::EqualFoldKey(key, want)) {
        // A null is passed over, so a value from an earlier matching key stays.
        if (value == "null") break;
        auto text = StringValue(value);
        // One wrongly typed field rejects the whole input, not just that field.
        if (!text) return std::nullopt;
        out[i] = std::move(*text);
        break;
      }
      ++i;
    }
  }
  return out;
}

// Go's filepath.Base: the last element, trailing slashes ignored.
std::string LastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool IsWholeInteger(std::string_view s) {
  // std::from_chars takes no leading plus, so the sign is removed first.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up, so "1x" fails, and a number beyond int64 fails through the
  // error code.
  return ec == std::errc() && end == s.data() + s.size();
}

// One turn's walk over messages [begin, end). `contents` holds what the
// conversation showed of each file so far, earlier turns included (a file
// written or read in one turn and written over in a later one).
TurnChangeInfo ReplayTurn(const std::vector<message::Message>& messages, size_t begin, size_t end,
                          std::string_view cwd,
                          std::unordered_map<std::string, FileContentState>& contents) {
  TurnChangeInfo info;
  // Maps a Read call's id to its path until the result arrives in a later user message. It lives
  // for this walk only.
  std::unordered_map<std::string, std::string> pending_reads;
  for (size_t i = begin; i < end; ++i) {
    const message::Message& m = messages[i];
    if (m.role == message::kRoleAssistant) {
      for (const message::ContentBlock& block : m.content) {
        const auto* use = std::get_if<message::ToolUseBlock>(&block);
        if (use == nullptr) continue;
        if (use->name == "Edit") {
          auto f = ToolInputFields(use->input.text, {"file_path", "old_string", "new_string"});
          if (!f || (*f)[0].empty()) continue;
          const std::string& path = (*f)[0];
          // Counts are keyed by display name, while the known contents are keyed by the path as
          // given.
          LineDelta& d = info.file_deltas[DisplayBaseName(path, cwd)];
          // Old and new text count in full, with no diff between them: replacing two lines by
          // three gives +3 -2 even if some are equal.
          d.added += ContentLines((*f)[2]);
          d.removed += ContentLines((*f)[1]);
          // Keeps the known text in step, so that a later Write counts the edited lines. Only the
          // first occurrence is replaced, and a file never seen or a text not found changes
          // nothing here.
          if (auto it = contents.find(path); it != contents.end() && it->second.known) {
            std::string& text = it->second.content;
            if (size_t at = text.find((*f)[1]); at != std::string::npos) {
              text.replace(at, (*f)[1].size(), (*f)[2]);
            }
          }
        } else if (use->name == "Write") {
          auto f = ToolInputFields(use->input.text, {"file_path", "content"});
          if (!f || (*f)[0].empty()) continue;
          const std::string& path = (*f)[0];
          LineDelta& d = info.file_deltas[DisplayBaseName(path, cwd)];
          // Creates an entry with known unset when the path is new, which leads to the new-file
          // branch below.
          FileContentState& state = contents[path];
          // Counted before the content is moved into the map further down.
          const int written = ContentLines((*f)[1]);
          if (state.known) {
            d.added += written;
            // A Write replaces everything: 12 lines over a file read with 10 count as +12 -10.
            d.removed += ContentLines(state.content);
          } else {
            // A new file counts at least one line, so that creating an empty one shows as +1 -0.
            d.added += std::max(1, written);
          }
          state = {std::move((*f)[1]), true};
        } else if (use->name == "Read") {
          auto f = ToolInputFields(use->input.text, {"file_path"});
          if (f && !(*f)[0].empty()) pending_reads[use->id] = std::move((*f)[0]);
        }
      }
    } else if (m.role == message::kRoleUser) {
      for (const message::ContentBlock& block : m.content) {
        const auto* result = std::get_if<message::ToolResultBlock>(&block);
        // A failed Read shows no file text, so the file's known contents stay as they were.
        if (result == nullptr || result->is_error) continue;
        auto it = pending_reads.find(result->tool_use_id);
        if (it == pending_reads.end()) continue;
        // Output without a numbered line, such as a bare notice, also leaves the contents as they
        // were.
        if (auto text = ParseReadToolResultContent(result->content)) {
          contents[it->second] = {std::move(*text), true};
        }
        pending_reads.erase(it);
      }
    }
  }
  for (const auto& [name, d] : info.file_deltas) {
    info.total_added += d.added;
    info.total_removed += d.removed;
  }
  return info;
}

}  // namespace turn_changes_detail

std::vector<TurnChangeInfo> ComputeTurnChanges(const std::vector<message::Message>& messages,
                                               const std::vector<checkpoint::Snapshot>& snapshots,
                                               std::string_view cwd) {
  // The keys are views into the messages' own ids, which stay in place for the whole call. If an
  // id repeats, the later message wins.
  std::unordered_map<std::string_view, size_t> position;
  position.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) position[messages[i].uuid] = i;
  auto find = [&](const std::string& id) -> std::optional<size_t> {
    auto it = position.find(id);
    if (it == position.end()) return std::nullopt;
    return it->second;
  };
  std::vector<TurnChangeInfo> out;
  out.reserve(snapshots.size());
  // What the conversation showed of each file as of message `at`: a turn
  // starts from what earlier turns read and wrote.
  std::unordered_map<std::string, turn_changes_detail::FileContentState> contents;
  // Index of the first message not yet replayed into the shared contents.
  size_t at = 0;
  // Replays messages up to the given index for their effect on the contents alone and drops the
  // counts. It never goes back, since replaying an Edit twice would apply it twice.
  auto advance = [&](size_t to) {
    if (at < to) (void)turn_changes_detail::ReplayTurn(messages, at, to, cwd, contents);
    at = std::max(at, to);
  };
  for (size_t j = 0; j < snapshots.size(); ++j) {
    const std::optional<size_t> k = find(snapshots[j].message_id);
    if (!k) {
      // An empty entry keeps the results aligned with the snapshots by index.
      out.emplace_back();
      continue;
    }
    size_t end = messages.size();
    if (j + 1 < snapshots.size()) {
      // Only the directly following snapshot can end the turn; if its message is missing, the turn
      // runs to the end of the conversation.
      if (auto next = find(snapshots[j + 1].message_id)) end = *next;
    }
    // The next turn that is found may start inside this one (a checkpoint
    // between them is gone): this turn then runs on a copy, and the shared
    // view moves only up to there.
    size_t next_begin = messages.size();
    for (size_t n = j + 1; n < snapshots.size(); ++n) {
      if (auto next = find(snapshots[n].message_id)) {
        next_begin = *next;
        break;
      }
    }
    // Brings in whatever precedes the turn, the prompt included, so the first Write sees earlier
    // Reads.
    advance(*k + 1);
    if (end > next_begin) {
      // Without the copy, a later turn's Write would find its own text already in the contents and
      // count it as replaced.
      auto copy = contents;
      out.push_back(turn_changes_detail::ReplayTurn(messages, *k + 1, end, cwd, copy));
      advance(next_begin);
    } else {
      out.push_back(turn_changes_detail::ReplayTurn(messages, *k + 1, end, cwd, contents));
      // The replay above already updated the shared contents, so only the index moves; calling
      // advance would replay the range again.
      at = std::max(at, end);
    }
  }
  return out;
}

std::string FormatTurnChanges(const TurnChangeInfo& info) {
  if (info.file_deltas.empty()) return "no file changed";
  static const termui::Style kAdded =
      termui::Style().Foreground(termui::Color::Adaptive("#22863A", "#56D364"));
  static const termui::Style kRemoved =
      termui::Style().Foreground(termui::Color::Adaptive("#CB2431", "#F85149"));
  const std::string counts = kAdded.Render(fmt::format("+{}", info.total_added)) + " " +
                             kRemoved.Render(fmt::format("-{}", info.total_removed));
  if (info.file_deltas.size() == 1) {
    // The name comes from a tool input and may hold control characters, which must not reach the
    // terminal raw.
    return termui::SanitizeLine(info.file_deltas.begin()->first) + " " + counts;
  }
  return fmt::format("{} files changed {}", info.file_deltas.size(), counts);
}

std::string DisplayBaseName(std::string_view path, std::string_view cwd) {
  if (!cwd.empty()) {
    std::string_view rest = path;
    // The size test comes before the indexing to keep it in range. For /srv/app2/x with /srv/app,
    // index 8 holds "2", so the path counts as outside.
    const bool at_boundary = path.size() == cwd.size() || cwd.back() == '/' ||
                             (path.size() > cwd.size() && path[cwd.size()] == '/');
    if (path.starts_with(cwd) && at_boundary) rest.remove_prefix(cwd.size());
    if (rest.starts_with('/')) rest.remove_prefix(1);
    // An empty rest means the path was the working folder or "/", and an unchanged one means it
    // was relative; both fall through to the last element.
    if (!rest.empty() && rest != path) return std::string(rest);
  }
  return turn_changes_detail::LastElement(path);
}

int ContentLines(std::string_view text) {
  if (text.empty()) return 0;
  // Starts at one for the text after the last break, and takes it back when nothing follows:
  // "a\n\nb\n" gives 1 + 3 - 1 = 3.
  int n = 1;
  for (char c : text) n += c == '\n';
  if (text.back() == '\n') --n;
  return n;
}

std::optional<std::string> ParseReadToolResultContent(std::string_view result) {
  std::string out;
  // Tracked apart from the output, because a numbered blank first line leaves the output empty and
  // still counts as file text.
  bool any = false;
  size_t start = 0;
  // Equality lets the piece after a final line break be looked at; the next start is then past the
  // end and the loop stops.
  while (start <= result.size()) {
    size_t nl = result.find('\n', start);
    if (nl == std::string_view::npos) nl = result.size();
    const std::string_view line = result.substr(start, nl - start);
    start = nl + 1;
    // Only the first tab separates number and text, so tabs inside the file's line survive.
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    if (!turn_changes_detail::IsWholeInteger(base::TrimSpace(line.substr(0, tab)))) continue;
    if (any) out += '\n';
    out += line.substr(tab + 1);
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace zedod::cli::tui::core
