// The notification of a background task that ended or stalled, as it is
// handed to the agent for delivery to the model. Built by the background
// launcher and its stall watchdog (cli/localenv) and by the agent's own
// background-task delivery; a plain value, safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zedod::agent {

inline constexpr std::string_view kTaskNotificationSourceBash = "bg_bash";
inline constexpr std::string_view kTaskNotificationSourceAgent = "bg_agent";

inline constexpr std::string_view kTaskNotificationCompleted = "task_completed";
inline constexpr std::string_view kTaskNotificationFailed = "task_failed";
inline constexpr std::string_view kTaskNotificationStopped = "task_stopped";
inline constexpr std::string_view kTaskNotificationTimeout = "task_timeout";
inline constexpr std::string_view kTaskNotificationStalled = "task_stalled";

struct TaskNotification {
  std::string source;  // "bg_bash" or "bg_agent"
  std::string task_id;
  std::string tool_use_id;  // the tool call that launched the task
  std::string kind;         // "task_completed" ... "task_stalled"
  std::string status;       // the task's terminal status; empty for a stall
  std::string summary;      // one sentence
  std::string subject;
  std::string command;  // shell tasks
  std::string output_file;
  std::string tail;    // the end of the output
  std::string result;  // an agent task's whole output, trimmed
  std::optional<int> exit_code;
  std::string reason;
  std::string priority;
  int64_t created_at = 0;  // Unix milliseconds

  friend bool operator==(const TaskNotification&, const TaskNotification&) = default;
};

}  // namespace zedod::agent
