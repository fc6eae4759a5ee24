/*
 * Translates one agent event at a time into UI messages, remembering per tool call and per
 * sub-agent what later events need. A start records the call's name and opens an argument buffer,
 * deltas fill it, the end moves the text aside, and the result consumes it and drops the call's
 * entries. Events with an agent id come from sub-agents: their text and results stay hidden, while
 * their calls and tokens update the sub-agent's entry. The class takes no lock, so its caller must
 * serialise access.
 */
#include "cli/tui/app/event_translator.h"

#include <fmt/format.h>

#include <optional>
#include <type_traits>
#include <utility>

#include "base/json.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/conversation/helpers.h"
#include "cli/tui/core/agent_msgs.h"
#include "cli/tui/core/hidden_tools.h"
#include "cli/tui/core/seal_msgs.h"
#include "cli/tui/core/tool_error.h"
#include "cli/tui/model/async_inputs.h"
#include "cli/tui/textwidth/textwidth.h"

namespace zedod::cli::tui::app {

namespace termui = platform::termui;

namespace {

constexpr std::string_view kAgentTool = "Agent";
constexpr std::string_view kPlanTool = "ExitPlanMode";
constexpr std::string_view kShadowAgent = "Explore-shadow";
// Applies to the message after the tool's name, not to the whole line, so the line can be wider by
// that prefix.
constexpr int kErrorLineWidth = 200;
constexpr size_t kCommandLimit = 60;  // longer commands are cut
constexpr size_t kCommandKeep = 57;   // at most this many bytes kept before "..."

// The string under `key` of the decoded object; nullopt when the text is
// not a JSON object or the value is not a string. A missing key reads as "".
std::optional<std::string> StringField(const base::json::Json& obj, std::string_view key) {
  const base::json::Json* v = base::json::Field(obj, key);
  // An explicit null counts as missing too, so callers see nullopt only for a value of another
  // type.
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The longest prefix of `s` of at most `max` bytes that ends on a character
// boundary. Invalid UTF-8 is cut where it is: only a well-formed character
// is kept whole.
std::string_view Utf8Prefix(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t cut = max;
  // A character is at most four bytes: look back over at most three
  // continuation bytes for the start of the one the cut falls into.
  for (size_t back = 0; back < 3 && cut > 0; ++back) {
    // The byte at the cut is the first one left out. If it is no continuation byte, a character
    // starts there, and the full length can be kept.
    if ((static_cast<unsigned char>(s[cut]) & 0xC0) != 0x80) break;
    --cut;
  }
  const auto lead = static_cast<unsigned char>(s[cut]);
  const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // With max 57 and a two-byte character at bytes 56 and 57, the look-back ends at 56, and 56 + 2
  // exceeds 57, so 56 bytes are kept. If the lead found does not reach past max, the bytes at the
  // cut are stray continuations, and the text is cut at max.
  if (cut < max && cut + len > max) return s.substr(0, cut);
  return s.substr(0, max);
}

}  // namespace

std::string FormatSubAgentToolCall(std::string_view tool_name, std::string_view args_json,
                                   std::string_view cwd) {
  // Other tools are shown by name alone, without parsing their arguments. An empty name gives an
  // empty summary, which OnToolCallEnd does not post.
  if (tool_name != "Glob" && tool_name != "Grep" && tool_name != "Bash" && tool_name != "Read") {
    return std::string(tool_name);
  }
  // Stays empty when the text does not parse or is not an object; every field then reads as
  // nullopt, and the tool falls back to its short form.
  std::optional<base::json::Json> obj;
  if (auto parsed = base::json::Parse(args_json); parsed && parsed->is_object()) {
    obj = std::move(*parsed);
  }
  auto field = [&](std::string_view key) -> std::optional<std::string> {
    if (!obj) return std::nullopt;
    return StringField(*obj, key);
  };
  if (tool_name == "Glob") {
    const auto pattern = field("pattern");
    if (!pattern || pattern->empty()) return "Glob";
    return "Glob " + *pattern;
  }
  if (tool_name == "Grep") {
    const auto pattern = field("pattern");
    const auto path = field("path");
    // Reached when the arguments are no object or a field is not a string. Missing fields read as
    // empty strings instead, so an object without a path still gives "Search " and its pattern.
    if (!pattern || !path) return "Search";
    if (path->empty()) return "Search " + *pattern;
    return "Search " + *pattern + " in " + conversation::RelPath(*path, cwd);
  }
  if (tool_name == "Bash") {
    const auto command = field("command");
    if (!command || command->empty()) return "Ran command";
    // Counts bytes, not columns. A command of 61 bytes becomes 57 bytes plus three dots, which is
    // 60 again.
    if (command->size() > kCommandLimit) {
      return "Ran " + std::string(Utf8Prefix(*command, kCommandKeep)) + "...";
    }
    return "Ran " + *command;
  }
  const auto path = field("file_path");  // Read
  if (!path || path->empty()) return "Read";
  return "Read " + conversation::RelPath(*path, cwd);
}

EventTranslator::EventTranslator(Options options) : options_(std::move(options)) {
  // Lets the sub-agent branches use the clock without a null check.
  if (options_.clock == nullptr) options_.clock = &base::SystemClock();
}

// Gives an empty name for a call that was never started or was forgotten by Clear. Such a call
// then follows the path of an ordinary visible tool.
std::string EventTranslator::NameOf(const std::string& id) const {
  auto it = names_.find(id);
  return it == names_.end() ? std::string() : it->second;
}

// Empties all the containers together. Events that still arrive for a forgotten call find nothing:
// its arguments are dropped, and its result goes out without them.
void EventTranslator::Clear() {
  names_.clear();
  args_.clear();
  last_display_.clear();
  has_output_.clear();
  sub_agents_.clear();
}

// A sum over the containers, not a number of calls: a call that has just started counts twice, for
// its name and its buffer. The sum is zero only when nothing is held.
std::size_t EventTranslator::OpenEntries() const {
  return names_.size() + args_.size() + last_display_.size() + has_output_.size() +
         sub_agents_.size();
}

std::vector<termui::Msg> EventTranslator::Translate(const event::Event& e) {
  std::vector<termui::Msg> out;
  const std::string& from = event::Base(e).agent_id;
  const bool main = from.empty();
  std::visit(
      [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, event::TextMessageContentEvent>) {
          if (main && !ev.delta.empty()) out.emplace_back(core::AssistantContentMsg{ev.delta});
        } else if constexpr (std::is_same_v<T, event::TextMessageEndEvent>) {
          if (main) out.emplace_back(core::SealAssistantMsg{});
        } else if constexpr (std::is_same_v<T, event::ReasoningMessageContentEvent>) {
          if (main && !ev.delta.empty()) out.emplace_back(core::ThinkingContentMsg{ev.delta});
        } else if constexpr (std::is_same_v<T, event::ReasoningEndEvent>) {
          if (main) out.emplace_back(core::SealThinkingMsg{});
        } else if constexpr (std::is_same_v<T, event::ToolCallStartEvent>) {
          // Recorded before the visibility check, because the end and the result of hidden and
          // sub-agent calls also look up the name and the arguments.
          names_[ev.tool_call_id] = ev.tool_call_name;
          args_[ev.tool_call_id].clear();
          if (main && !core::IsHiddenTool(ev.tool_call_name) && ev.tool_call_name != kAgentTool) {
            out.emplace_back(core::ToolCallStartMsg{ev.tool_call_name, ev.tool_call_id});
          }
        } else if constexpr (std::is_same_v<T, event::ToolCallArgsEvent>) {
          auto it = args_.find(ev.tool_call_id);
          // Without a start, or after the call's end, there is no buffer and the piece is dropped.
          // The return leaves only the visitor.
          if (it == args_.end()) return;
          it->second += ev.delta;
          // Unlike the start, this checks only for the Agent tool, so the argument pieces of
          // hidden tools are posted.
          if (main && NameOf(ev.tool_call_id) != kAgentTool) {
            out.emplace_back(core::ToolCallArgsDeltaMsg{ev.tool_call_id, ev.delta});
          }
        } else if constexpr (std::is_same_v<T, event::ToolCallEndEvent>) {
          OnToolCallEnd(ev, out);
        } else if constexpr (std::is_same_v<T, event::ToolCallOutputEvent>) {
          if (main && !core::IsHiddenTool(NameOf(ev.tool_call_id))) {
            // Remembered so that the result does not show its content a second time. Even an empty
            // piece counts as streamed output.
            has_output_.insert(ev.tool_call_id);
            out.emplace_back(core::ToolCallOutputMsg{ev.tool_call_id, ev.delta});
          }
        } else if constexpr (std::is_same_v<T, event::ToolCallResultEvent>) {
          OnToolCallResult(ev, out);
        } else if constexpr (std::is_same_v<T, event::UsageUpdateEvent>) {
          if (!main) {
            if (auto it = sub_agents_.find(from); it != sub_agents_.end()) {
              // Cache tokens are not added: 10 input and 5 output tokens raise the entry by 15,
              // whatever the cache counts are.
              it->second.tokens += ev.input_tokens + ev.output_tokens;
              out.emplace_back(
                  core::SubAgentEntryProgressMsg{from, it->second.tool_count, it->second.tokens});
            }
          }
          out.emplace_back(core::UsageUpdateMsg{ev.input_tokens, ev.output_tokens,
                                                ev.cache_read_input_tokens,
                                                ev.cache_creation_input_tokens});
        } else if constexpr (std::is_same_v<T, event::RunErrorEvent>) {
          out.emplace_back(core::AddErrorMsg{ev.message});
        } else if constexpr (std::is_same_v<T, event::APIRetryEvent>) {
          out.emplace_back(
              core::UpdateRetryMsg{i18n::T("agent.api_retry", ev.attempt, ev.max_retry,
                                           static_cast<double>(ev.delay_ms) / 1000.0)});
        } else if constexpr (std::is_same_v<T, event::HookErrorEvent>) {
          out.emplace_back(
              core::AddErrorMsg{fmt::format("{} hook error: {}", ev.hook_event, ev.message)});
        } else if constexpr (std::is_same_v<T, event::SemanticCompactStartEvent>) {
          out.emplace_back(core::AddSystemMsg{"compacting context..."});
        } else if constexpr (std::is_same_v<T, event::ContextCompactEvent>) {
          // Other compaction methods post nothing.
          if (ev.method != "semantic") return;
          std::string text = fmt::format("context compacted: {} msgs \u2192 {} msgs",
                                         ev.original_count, ev.compacted_count);
          if (ev.original_tokens > 0 || ev.compacted_tokens > 0) {
            text += fmt::format(" ({} tokens \u2192 {} tokens)", ev.original_tokens,
                                ev.compacted_tokens);
          }
          out.emplace_back(core::AddSystemMsg{std::move(text)});
          // The compactor reports before the agent clears the window, so a
          // deferred model switch is still pending here.
          if (options_.pending_summary_window && options_.pending_summary_window() > 0) {
            out.emplace_back(core::SemanticCompactedMsg{});
          }
        } else if constexpr (std::is_same_v<T, event::PlanModeChangedEvent>) {
          out.emplace_back(core::PlanModeChangedMsg{ev.enabled});
        } else if constexpr (std::is_same_v<T, event::UserInterjectEvent>) {
          out.emplace_back(core::InterjectConsumedMsg{ev.id});
        } else if constexpr (std::is_same_v<T, event::UserInterjectRejectedEvent>) {
          out.emplace_back(core::InterjectRejectedMsg{ev.id, ev.reason});
        } else if constexpr (std::is_same_v<T, event::UserInputQueuedEvent>) {
          out.emplace_back(core::AsyncInputMsg{"", ev.source, "", ev.text});
        } else if constexpr (std::is_same_v<T, event::TaskNotificationEvent>) {
          // The same notification can come again with another action, such as "consumed"; only the
          // queued one becomes an input on the screen.
          if (ev.action == event::kActionQueued) {
            out.emplace_back(core::AsyncInputMsg{ev.task_id, ev.source, ev.kind, ev.summary});
          }
        } else if constexpr (std::is_same_v<T, event::TaskStatusEvent>) {
          out.emplace_back(core::TaskStatusMsg{ev.task_id, ev.kind, ev.status, ev.subject,
                                               ev.active_form, ev.blocked_by});
        } else if constexpr (std::is_same_v<T, event::SuggestionEvent>) {
          out.emplace_back(core::SuggestionMsg{ev.suggestion, ev.session_id, ev.turn_id});
        } else if constexpr (std::is_same_v<T, event::SubAgentStartEvent>) {
          // No entry is opened for this agent, so its calls and tokens later find nothing to count
          // towards.
          if (ev.agent_name == kShadowAgent) return;
          sub_agents_[ev.agent_id] = SubAgent{0, 0, options_.clock->SteadyNow()};
          out.emplace_back(
              core::SubAgentEntryStartMsg{ev.agent_id, ev.agent_name, ev.description, ""});
        } else if constexpr (std::is_same_v<T, event::SubAgentEndEvent>) {
          if (ev.agent_name == kShadowAgent) return;
          const auto now = options_.clock->SteadyNow();
          // Stands in for a sub-agent whose start was not seen or was cleared: zero calls, zero
          // tokens, and a duration of 0ms because it starts at the same instant.
          SubAgent sa{0, 0, now};
          if (auto it = sub_agents_.find(ev.agent_id); it != sub_agents_.end()) {
            sa = it->second;
            sub_agents_.erase(it);
          }
          out.emplace_back(core::SubAgentEntryDoneMsg{
              ev.agent_id, sa.tool_count, sa.tokens,
              std::chrono::duration_cast<std::chrono::milliseconds>(now - sa.start)});
        }
        // Not shown: the start records of text and reasoning, the reasoning
        // message's end, the run records, hand-offs and reminder errors.
      },
      e);
  return out;
}

void EventTranslator::OnToolCallEnd(const event::ToolCallEndEvent& e,
                                    std::vector<termui::Msg>& out) {
  const std::string name = NameOf(e.tool_call_id);
  auto buf = args_.find(e.tool_call_id);
  // The argument pieces of an Agent call were not posted either, so the buffer is released without
  // keeping its text for the result.
  if (name == kAgentTool) {
    if (buf != args_.end()) args_.erase(buf);
    return;
  }
  std::string text;
  if (buf != args_.end()) {
    text = std::move(buf->second);
    args_.erase(buf);
  }
  const std::string& from = e.base.agent_id;
  if (!from.empty()) {
    if (auto it = sub_agents_.find(from); it != sub_agents_.end()) {
      // Counted when the call's arguments are complete, not when its result arrives. The progress
      // message goes out before the summary line, so the count already includes the call.
      ++it->second.tool_count;
      out.emplace_back(
          core::SubAgentEntryProgressMsg{from, it->second.tool_count, it->second.tokens});
    }
    if (std::string summary = FormatSubAgentToolCall(name, text, options_.cwd); !summary.empty()) {
      out.emplace_back(core::SubAgentToolCallMsg{from, std::move(summary)});
    }
  }
  // Kept for sub-agent and hidden calls as well, although their results are not shown;
  // OnToolCallResult removes the entry before it decides on that.
  last_display_[e.tool_call_id] = std::move(text);
}

void EventTranslator::OnToolCallResult(const event::ToolCallResultEvent& e,
                                       std::vector<termui::Msg>& out) {
  const std::string& id = e.tool_call_id;
  // A copy, so the name is still valid after the entry is erased below. All the clean-up comes
  // before the first return, so a call that shows nothing leaves no entry behind.
  const std::string name = NameOf(id);
  std::string display;
  if (auto it = last_display_.find(id); it != last_display_.end()) {
    display = std::move(it->second);
    last_display_.erase(it);
  }
  const bool streamed = has_output_.erase(id) > 0;
  names_.erase(id);
  // Nothing follows a result: a buffer whose end never came goes too.
  args_.erase(id);

  const bool main = e.base.agent_id.empty();
  if (!main || core::IsHiddenTool(name)) return;
  // A refused plan gets no error line, because its text becomes the output of the plan block
  // below.
  if (e.is_error && name != kPlanTool) {
    // A tool error is shown once, as an error line, never as the output.
    std::string line =
        name == kAgentTool
            ? "Agent: " + textwidth::Truncate(e.content, kErrorLineWidth)
            : name + ": " +
                  textwidth::Truncate(core::SummarizeToolError(name, e.content), kErrorLineWidth);
    out.emplace_back(core::AddErrorMsg{std::move(line)});
  }
  if (name == kAgentTool) return;
  // Stays empty in two cases: after an error that was already shown as a line, and after streamed
  // output, which the block received piece by piece.
  std::string output;
  if (name == kPlanTool && e.is_error) {
    output = e.content;  // the user's wish to keep editing, or the refusal
  } else if (!e.is_error && !streamed) {
    output = e.content;
  }
  // Remains JSON null when the result has no metadata; an object is made only when there are keys
  // to put in it.
  nlohmann::json metadata;
  if (!e.metadata.empty()) {
    metadata = nlohmann::json::object();
    for (const auto& [k, v] : e.metadata) metadata[k] = v;
  }
  out.emplace_back(core::ToolCallDoneMsg{id, std::move(display), std::move(output), e.is_error,
                                         std::move(metadata)});
}

}  // namespace zedod::cli::tui::app
