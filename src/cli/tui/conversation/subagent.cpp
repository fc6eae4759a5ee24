/*
 * Draws the block that lists sub-agent runs and supplies the text helpers that go with it.
 * Rendering first builds the whole block as plain text from the entries, with outside text
 * sanitized on the way, and then goes over it line by line to pick a style from the marks each
 * line holds. ExtractAgentInfo turns a call's JSON arguments into the short texts an entry can
 * show. The entries are read anew at each Render, so changes to them need no notice.
 */
#include "cli/tui/conversation/subagent.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json_bom.h"
#include "cli/tui/conversation/helpers.h"
#include "cli/tui/conversation/styles.h"
#include "cli/tui/textwidth/textwidth.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::conversation {

namespace {

constexpr int kPromptColumns = 60;

// Swaps byte for byte, so "\r\n" becomes two spaces. Multibyte UTF-8 characters are untouched, as
// none of their bytes equals these ASCII ones.
std::string OneLine(std::string_view s) {
  std::string out(s);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return out;
}

std::string EntryLabel(const SubAgentEntry& e) {
  std::string label = !e.description.empty()  ? e.description
                      : !e.agent_name.empty() ? e.agent_name
                                              : std::string("default");
  // The prompt is added only when the label is the agent's name, as in "Explore (look for the
  // config loader)". A run with neither description nor name stays "default", without its prompt.
  if (label == e.agent_name && !e.prompt.empty()) label += " (" + e.prompt + ")";
  return label;
}

// Expects at least one entry: with none, done and total would both be 0 and the header would call
// the block finished. Render returns early for that case.
std::string FormatSubAgentBlock(const std::vector<SubAgentEntry>& entries, int width) {
  const size_t n = entries.size();
  const size_t d = static_cast<size_t>(
      std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.done; }));
  const std::string word = n < 2 ? "agent" : "agents";
  std::string text = d == n ? fmt::format("● {} {} finished", n, word)
                            : fmt::format("○ {} {} ({} running)", n, word, n - d);
  for (size_t i = 0; i < n; ++i) {
    const SubAgentEntry& e = entries[i];
    const bool last = i + 1 == n;
    text += std::string("\n  ") + (last ? "└─" : "├─") + " " + (e.done ? "●" : "○") + " " +
            termui::Sanitize(EntryLabel(e));
    std::vector<std::string> stats;
    if (e.tool_count > 0) {
      stats.push_back(fmt::format("{} tool {}", e.tool_count, e.tool_count == 1 ? "use" : "uses"));
    }
    if (std::string t = FormatTokens(e.tokens); !t.empty()) stats.push_back(std::move(t));
    // The duration is held back until the run is done, even if one is already set.
    if (e.done && e.duration.count() > 0) stats.push_back(FormatDuration(e.duration));
    for (size_t s = 0; s < stats.size(); ++s) text += (s == 0 ? " · " : " · ") + stats[s];
    std::string activity = e.done ? std::string("Done")
                           : !e.tool_calls.empty()
                               ? termui::Sanitize(OneLine(e.tool_calls.back().summary))
                               : std::string("Running...");
    // Cut after sanitizing, since caret forms take more columns than the bytes they replace. A
    // width of 30 leaves 20 columns; 0 or less means no cut.
    if (width > 0) activity = textwidth::Truncate(activity, 2 * width / 3);
    text += std::string("\n  ") + (last ? "  " : "│ ") + "   └─ " + activity;
  }
  // Activity lines in grey; the header and entry lines with their dots.
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    const std::string_view line = std::string_view(text).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!out.empty()) out += '\n';
    // The last run's label line also has the corner mark, so it is the missing dot that tells an
    // activity line from it.
    const bool activity = line.find("└─") != std::string_view::npos &&
                          line.find("●") == std::string_view::npos &&
                          line.find("○") == std::string_view::npos;
    out += activity ? SharedStyles().sub_agent.Render(line) : RenderDotLine(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

bool SubAgentMessage::IsComplete() const {
  // all_of is true for an empty list, so without this check a block with no runs yet would count
  // as complete.
  return !entries.empty() &&
         std::all_of(entries.begin(), entries.end(), [](const auto& e) { return e.done; });
}

std::string SubAgentMessage::Render(const RenderContext& ctx) {
  if (entries.empty()) return {};
  return FormatSubAgentBlock(entries, ctx.width);
}

// The pointer leads into `entries` and must not be kept across an append, which may move them.
SubAgentEntry* SubAgentMessage::Find(std::string_view agent_id) {
  for (auto& e : entries) {
    if (e.agent_id == agent_id) return &e;
  }
  return nullptr;
}

// Sets the flag alone: counts, tokens and duration keep their last values, while the activity line
// turns to "Done".
void SubAgentMessage::FinishAll() {
  for (auto& e : entries) e.done = true;
}

AgentInfo ExtractAgentInfo(std::string_view args_json) {
  if (args_json.empty()) return {};
  const auto parsed = base::json::ParseOrDiscarded(args_json);
  if (parsed.is_discarded() || !parsed.is_object()) return {};
  auto str = [&](const char* key) {
    auto it = parsed.find(key);
    // A missing key and a value that is not a string both give an empty text.
    return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  AgentInfo info{str("subagent_type"), str("description"), str("prompt")};
  // Newlines become spaces before the cut, and the cut comes last so that the 60 columns are
  // measured on the displayable text.
  info.prompt = textwidth::Truncate(termui::Sanitize(OneLine(info.prompt)), kPromptColumns);
  return info;
}

std::string FormatDuration(std::chrono::milliseconds d) {
  const long long ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  // Parts of a second are dropped, not rounded: 59900 ms gives "59s". Minutes are the largest
  // unit, so 75 minutes stay "75m 0s".
  const long long secs = ms / 1000;
  const long long mins = secs / 60;
  if (mins == 0) return fmt::format("{}s", secs);
  return fmt::format("{}m {}s", mins, secs % 60);
}

std::string FormatTokens(long long tokens) {
  if (tokens <= 0) return {};
  if (tokens < 1000) return fmt::format("{} tokens", tokens);
  return fmt::format("{:.1f}k tokens", static_cast<double>(tokens) / 1000.0);
}

}  // namespace zedod::cli::tui::conversation
