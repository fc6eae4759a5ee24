// Background-task notifications in their text form, and the rules that turn a
// background task that ended into one. Pure functions: the agent's delivery
// (task_delivery.cpp) and the input queue call them from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/task_notification.h"
#include "env/task.h"

namespace zedod::agent {

// "task_completed", "task_failed", "task_stopped" or "task_timeout".
bool IsTerminalNotificationKind(std::string_view kind);

// Fills the empty fields: source "bg_bash", kind "task_stalled", priority
// "normal", the time `now_ms`, the status from the kind, and the default
// summary.
void NormalizeTaskNotification(TaskNotification& n, int64_t now_ms);

// The "<task-notification>" element, one child element a line, values
// escaped as XML character data; a stall is followed by the advice to stop
// the task and rerun the command non-interactively.
std::string FormatTaskNotificationMessage(TaskNotification n, int64_t now_ms);
// Each formatted, an empty line between them.
std::string FormatTaskNotificationMessages(const std::vector<TaskNotification>& list,
                                           int64_t now_ms);
// The text as it is when it already is an element; else wrapped in one.
std::string WrapTaskNotificationMessage(std::string_view text);
// XML character data; invalid UTF-8 and characters XML cannot hold become
// U+FFFD.
std::string EscapeTaskNotificationXML(std::string_view text);
// The subject between double quotes, backslash-escaped.
std::string QuoteSummarySubject(std::string_view subject);

// The notification of a background task in a terminal state, or nothing
// (another kind, a "deleted" or non-terminal task, or one already notified).
// `output` is the task's output (empty when unreadable).
std::optional<TaskNotification> NotificationFromTerminalTask(const env::Task& task,
                                                             std::string_view output,
                                                             std::string_view output_file,
                                                             int64_t now_ms);

}  // namespace zedod::agent
