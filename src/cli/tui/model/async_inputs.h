// Queued prompts and asynchronous inputs at the end of a turn.
//
// Prompts the user queued during a turn wait in ContentState's queue;
// asynchronous inputs (a cron prompt, a background shell command or
// sub-agent that finished, failed or stalled) wait in the agent's own queue,
// and the UI keeps only notes of them (AsyncInputMsg) to announce them. The
// Model's operations on both live in async_inputs.cpp; the plain functions
// here build the announcement.
//
// THREAD-SAFETY: the functions are pure; the Model's operations run on the
// UI thread. The session posts AsyncInputMsg from its event bridge.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace zedod::cli::tui::core {

// The agent queued an asynchronous input. `source` is such as "cron",
// "bg_bash", "bg_agent"; `kind` such as "task_completed", "task_failed",
// "task_stalled", "task_stopped", "task_timeout", or "multiple" after
// combining; `summary` holds one line per input after combining.
struct AsyncInputMsg {
  std::string task_id;
  std::string source;
  std::string kind;
  std::string summary;
};

// The key under which an announcement is shown once: source, NUL, kind,
// NUL, task id (all trimmed); empty (always shown) without a task id or
// when the input is neither a background task nor of a listed kind.
std::string AsyncInputDisplayKey(std::string_view task_id, std::string_view source,
                                 std::string_view kind);
// Several notes as one: no task id, "cron" when any is cron (else the
// first's source), kind "multiple", the non-blank summaries joined by "\n".
AsyncInputMsg CombineAsyncInputMsgs(const std::vector<AsyncInputMsg>& msgs);
// The announcement: the scheduled-task notice with `local_now` in the
// current language for cron, the background-task line for background
// tasks, otherwise the trimmed summary.
std::string FormatAsyncInputDisplay(std::string_view task_id, std::string_view source,
                                    std::string_view kind, std::string_view summary,
                                    const std::tm& local_now);
// "Mar 5 3:04pm" in English, "3月5日 15:04" in Chinese.
std::string ScheduledTaskTime(const std::tm& local_now, std::string_view language);
std::string FormatBackgroundTaskAsyncInput(std::string_view kind, std::string_view summary);
std::vector<std::string> BackgroundTaskAsyncInputTitles(std::string_view summary);
std::string BackgroundTaskAsyncInputTitle(std::string_view line);
// The first double-quoted part, its escapes decoded; with quotes trimmed
// when it does not decode; empty without an opening and a closing quote.
std::string FirstQuotedText(std::string_view text);

}  // namespace zedod::cli::tui::core
