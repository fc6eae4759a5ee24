// Queued prompts and asynchronous inputs: the announcement texts, and the
// Model's operations that settle an edited queued prompt and start what
// waits when a turn ends (a queued prompt first, then the asynchronous
// inputs, combined into one announcement).
#include "cli/tui/model/async_inputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

#include "base/strconv.h"
#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/core/images.h"
#include "cli/tui/model/model.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::core {

namespace {

// Kinds that mark a note as a background-task announcement whatever its source. "multiple" belongs
// here so that a combined note whose first source is blank still gets the background line. Only
// membership counts, not the order.
constexpr std::array<std::string_view, 6> kAnnouncedKinds = {
    "multiple", "task_failed", "task_stalled", "task_stopped", "task_timeout", "task_completed"};

bool IsAnnouncedKind(std::string_view kind) {
  return std::find(kAnnouncedKinds.begin(), kAnnouncedKinds.end(), kind) != kAnnouncedKinds.end();
}

bool IsBackgroundSource(std::string_view source) {
  return source == "bg_bash" || source == "bg_agent";
}

std::string JoinLines(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string FirstQuotedText(std::string_view text) {
  const size_t open = text.find('"');
  if (open == std::string_view::npos) return {};
  // A backslash skips the character after it, so an escaped quote doesn't end the text. In x
  // "a\"b" y the opening quote is at 2, the scan goes 3, 4, 6 and stops at the closing quote at 7.
  // A backslash at the very end carries i past the size, which the >= test below also catches.
  size_t i = open + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  if (i >= text.size()) return {};
  // Both quotes are kept because Unquote decodes a whole quoted literal; the fallback strips them
  // and leaves the escapes as written.
  const std::string_view quoted = text.substr(open, i - open + 1);
  if (auto decoded = base::Unquote(quoted)) return *decoded;
  return std::string(quoted.substr(1, quoted.size() - 2));
}

// Finds the part of a line worth showing after the label: the first quoted text if there is one,
// else the line without one closing full stop. "Build broke." gives "Build broke", while
// "Something happened.." keeps its first stop.
std::string BackgroundTaskAsyncInputTitle(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.empty()) return {};
  if (std::string quoted = FirstQuotedText(line); !quoted.empty()) return quoted;
  // These stock sentences say no more than the label does, so they give no title and the label
  // stands alone.
  if (line == "Background command completed." || line == "Background Bash task completed." ||
      line == "Background agent task completed.") {
    return {};
  }
  if (line.ends_with('.')) line.remove_suffix(1);
  return std::string(line);
}

std::vector<std::string> BackgroundTaskAsyncInputTitles(std::string_view summary) {
  std::vector<std::string> titles;
  for (std::string_view rest = summary;;) {
    // Without a further newline nl is npos and substr(0, nl) takes the whole rest, so the last
    // line is handled before the loop ends. Blank lines, and the empty rest after a closing
    // newline, give no title.
    const size_t nl = rest.find('\n');
    if (std::string t = BackgroundTaskAsyncInputTitle(rest.substr(0, nl)); !t.empty()) {
      titles.push_back(std::move(t));
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return titles;
}

std::string FormatBackgroundTaskAsyncInput(std::string_view kind, std::string_view summary) {
  if (kind == "multiple") {
    const std::vector<std::string> titles = BackgroundTaskAsyncInputTitles(summary);
    if (titles.empty()) return "• Background tasks updated";
    return "• Background tasks updated · " + JoinLines(titles, ", ");
  }
  // Stays in place for a kind not listed below, so an unknown kind still gets a readable line.
  std::string_view label = "Background task updated";
  if (kind == "task_completed") label = "Background task completed";
  if (kind == "task_failed") label = "Background task failed";
  if (kind == "task_stalled") label = "Background task stalled";
  if (kind == "task_stopped") label = "Background task stopped";
  if (kind == "task_timeout") label = "Background task timed out";
  const std::string title = BackgroundTaskAsyncInputTitle(summary);
  if (title.empty()) return "• " + std::string(label);
  return "• " + std::string(label) + " · " + title;
}

std::string ScheduledTaskTime(const std::tm& t, std::string_view language) {
  if (language == "zh") {
    return fmt::format("{}月{}日 {:02d}:{:02d}", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
  }
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Hours 0 and 12 both show as 12 and differ only by am and pm; 15 becomes 3pm.
  const int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
  return fmt::format("{} {} {}:{:02d}{}", kMonths[static_cast<size_t>(t.tm_mon % 12)], t.tm_mday,
                     hour12, t.tm_min, t.tm_hour < 12 ? "am" : "pm");
}

std::string AsyncInputDisplayKey(std::string_view task_id, std::string_view source,
                                 std::string_view kind) {
  task_id = base::TrimSpace(task_id);
  source = base::TrimSpace(source);
  kind = base::TrimSpace(kind);
  // An empty key means "show it each time". A cron note with a blank kind ends here or at the next
  // test, so its repeated starts are all announced.
  if (task_id.empty()) return {};
  if (!IsBackgroundSource(source) && !IsAnnouncedKind(kind)) return {};
  // The NUL between the fields keeps them apart; joined directly, "ab" with "c" would equal "a"
  // with "bc".
  std::string key(source);
  key += '\0';
  key += kind;
  key += '\0';
  key += task_id;
  return key;
}

AsyncInputMsg CombineAsyncInputMsgs(const std::vector<AsyncInputMsg>& msgs) {
  if (msgs.empty()) return {};
  // A single note passes through unchanged, so it keeps its task id and can still be recognized as
  // already shown. A combined note has no task id and is therefore always shown.
  if (msgs.size() == 1) return msgs.front();
  AsyncInputMsg out;
  out.source = msgs.front().source;
  out.kind = "multiple";
  std::vector<std::string> summaries;
  for (const AsyncInputMsg& m : msgs) {
    // One cron note among the others turns the whole announcement into the scheduled-task notice,
    // which doesn't use the joined summaries.
    if (m.source == "cron") out.source = "cron";
    if (!base::TrimSpace(m.summary).empty()) summaries.push_back(m.summary);
  }
  out.summary = JoinLines(summaries, "\n");
  return out;
}

std::string FormatAsyncInputDisplay(std::string_view task_id, std::string_view source,
                                    std::string_view kind, std::string_view summary,
                                    const std::tm& local_now) {
  (void)task_id;
  source = base::TrimSpace(source);
  kind = base::TrimSpace(kind);
  summary = base::TrimSpace(summary);
  // Has to come before the kind test: a combined cron note has the kind "multiple", which would
  // otherwise select the background line.
  if (source == "cron") {
    return i18n::T("cron.running_task", ScheduledTaskTime(local_now, i18n::Current()));
  }
  if (IsBackgroundSource(source) || IsAnnouncedKind(kind)) {
    return FormatBackgroundTaskAsyncInput(kind, summary);
  }
  return std::string(summary);
}

// ---- the Model's operations ----

void Model::RevertQueuedEdit() {
  // The id is cleared as it is taken, so a second call unmarks nothing. The composer is emptied
  // even when no edit was open.
  const std::string id = std::exchange(editing_queued_id, {});
  if (!id.empty()) content.UnmarkQueuedMessageEditing(id);
  composer.ClearAttachments();
  composer.ResetBuffer();
}

// Ends an edit by dropping the queued original. Unlike RevertQueuedEdit it leaves the composer
// alone, and without an open edit it does nothing.
void Model::FinalizeQueuedEdit() {
  if (editing_queued_id.empty()) return;
  content.RemoveQueuedMessage(std::exchange(editing_queued_id, {}));
}

// Sets the id of the turn about to start, against which HandleAgentMsg checks suggestions. The
// host's count is preferred; without a host the last id is raised by one, and an empty or
// unreadable id counts as 0, giving "1".
void Model::NextTurnID() {
  if (turn_host != nullptr) {
    suggestion.last_turn_id = std::to_string(turn_host->TurnCount() + 1);
    return;
  }
  long long prev = 0;
  const std::string& id = suggestion.last_turn_id;
  if (std::from_chars(id.data(), id.data() + id.size(), prev).ec != std::errc()) prev = 0;
  suggestion.last_turn_id = std::to_string(prev + 1);
}

// Takes the next startable prompt off the queue, shows it as user input and starts its turn. A
// null command tells StartWaitingRun that nothing was started.
termui::Cmd Model::StartNextQueuedRun() {
  std::optional<PendingInterject> next = content.PopQueuedRunnable();
  if (!next) return nullptr;
  content.AddMessage(
      std::make_shared<conversation::UserInputMessage>(next->expanded_text, next->image_names));
  std::vector<message::ContentBlock> blocks{message::TextBlock{.text = next->expanded_text}};
  for (auto& b : PendingImagesToBlocks(next->images)) blocks.push_back(std::move(b));
  std::vector<termui::Cmd> cmds;
  cmds.push_back(StartRunning());
  NextTurnID();
  if (turn_host != nullptr) {
    // The command captures the host and the blocks, not the Model: the outcome comes back as an
    // AgentResponseMsg and the Model changes only when that is handled. The blocks are moved out
    // on the call, so the command is good for one run.
    TurnHost* host = turn_host;
    cmds.push_back([host, blocks = std::move(blocks)]() mutable {
      base::Status st = host->RunTurn(std::move(blocks));
      AgentResponseMsg done;
      if (!st) done.err = st.error();
      return termui::Msg(std::move(done));
    });
  }
  return termui::Batch(std::move(cmds));
}

termui::Cmd Model::StartPendingAsyncInputRun() {
  // During a turn the notes stay where they are until a later call finds the Model idle.
  if (running || pending_async_inputs.empty()) return nullptr;
  const AsyncInputMsg combined = CombineAsyncInputMsgs(pending_async_inputs);
  pending_async_inputs.clear();
  return StartAsyncInputRun(combined);
}

bool Model::ShouldShowAsyncInputDisplay(std::string_view task_id, std::string_view source,
                                        std::string_view kind) {
  const std::string key = AsyncInputDisplayKey(task_id, source, kind);
  if (key.empty()) return true;
  // insert reports false for a key already in the set, so asking also records the announcement as
  // shown.
  return shown_async_inputs.insert(key).second;
}

termui::Cmd Model::StartAsyncInputRun(const AsyncInputMsg& in) {
  // An injected clock lets a test fix the time that appears in the cron notice.
  const auto now = std::chrono::system_clock::to_time_t(
      clock != nullptr ? clock->Now() : base::SystemClock().Now());
  std::tm local{};
  localtime_r(&now, &local);
  std::string display = FormatAsyncInputDisplay(in.task_id, in.source, in.kind, in.summary, local);
  // A blank announcement starts no turn. One that is merely suppressed as a repeat, just below,
  // still does.
  if (base::TrimSpace(display).empty()) return nullptr;
  if (ShouldShowAsyncInputDisplay(in.task_id, in.source, in.kind)) {
    content.AddMessage(std::make_shared<conversation::SystemMessage>(std::move(display)));
  }
  std::vector<termui::Cmd> cmds;
  cmds.push_back(StartRunning());
  NextTurnID();
  if (turn_host != nullptr) {
    TurnHost* host = turn_host;
    // The note isn't passed on: the host takes the next input itself, and the note has served only
    // for the announcement.
    cmds.push_back([host] {
      base::Status st = host->RunNextAsyncInput();
      AgentResponseMsg done;
      if (!st) done.err = st.error();
      return termui::Msg(std::move(done));
    });
  }
  return termui::Batch(std::move(cmds));
}

termui::Cmd Model::HandleAsyncInput(const AsyncInputMsg& m) {
  if (running) {
    pending_async_inputs.push_back(m);
    return nullptr;
  }
  return StartAsyncInputRun(m);
}

// Relies on a null Cmd testing false. When a queued prompt starts, the pending notes are left
// untouched for the end of that turn.
termui::Cmd Model::StartWaitingRun() {
  if (termui::Cmd c = StartNextQueuedRun()) return c;
  return StartPendingAsyncInputRun();
}

}  // namespace zedod::cli::tui::core
