/*
 * Builds one message from the missed tasks: an instruction to ask first, in singular or plural
 * wording, then for each task a line with its schedule and local creation time, and its prompt
 * inside a backtick fence sized to that prompt.
 */
#include "cli/cronintegration/missed_notice.h"

#include <fmt/format.h>
#include <time.h>

#include "cron/expression.h"

namespace zedod::cli::cronintegration {

std::string FenceForBody(std::string_view body) {
  // Backticks are ASCII and never part of a multi-byte character, so
  // counting bytes counts characters here.
  size_t longest = 0;
  // For "a``b```" the run goes 0, 1, 2, 0, 1, 2, 3, so longest is 3 and the fence gets four
  // backticks.
  size_t run = 0;
  for (char c : body) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<size_t>(3, longest + 1), '`');
}

std::string FormatTaskCreatedAt(int64_t unix_ms) {
  // Floor division: a time before 1970 still names the minute it lies in.
  time_t seconds = static_cast<time_t>(unix_ms / 1000);
  // Integer division rounds toward zero: -1500 gives -1 with remainder -500, and the decrement
  // makes it -2. For -1000 the remainder is 0 and -1 stands.
  if (unix_ms % 1000 < 0) --seconds;
  struct tm local {};
  ::localtime_r(&seconds, &local);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min);
}

std::string BuildMissedTaskNotification(const std::vector<cron::Task>& tasks) {
  if (tasks.empty()) return "";
  std::string out;
  if (tasks.size() == 1) {
    out =
        "The following one-shot scheduled task was missed while the agent was not running. "
        "It has already been removed from storage.\n\n"
        "Do NOT execute this prompt yet. "
        "First use the AskUserQuestion tool to ask whether to run it now. "
        "Only execute if the user confirms.";
  } else {
    out =
        "The following one-shot scheduled tasks were missed while the agent was not running. "
        "They have already been removed from storage.\n\n"
        "Do NOT execute these prompts yet. "
        "First use the AskUserQuestion tool to ask whether to run each one now. "
        "Only execute if the user confirms.";
  }
  for (const cron::Task& task : tasks) {
    // Measured per prompt, so backticks inside a prompt cannot close its own fence early.
    const std::string fence = FenceForBody(task.prompt);
    out += "\n\n[";
    out += cron::CronToHuman(task.cron);
    out += ", created ";
    out += FormatTaskCreatedAt(task.created_at);
    out += "]\n";
    out += fence;
    out += '\n';
    out += task.prompt;
    out += '\n';
    out += fence;
  }
  return out;
}

}  // namespace zedod::cli::cronintegration
