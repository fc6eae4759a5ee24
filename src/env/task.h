// Tasks: the record shared by the model's task list and background runs, its
// metadata readers, and the TaskStore contract.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "env/shell.h"

namespace zedod::env {

inline constexpr std::string_view kTaskKindPlanning = "planning";
inline constexpr std::string_view kTaskKindBackgroundShell = "background_shell";
inline constexpr std::string_view kTaskKindBackgroundAgent = "background_agent";

inline constexpr std::string_view kTaskPending = "pending";  // the default on creation
inline constexpr std::string_view kTaskInProgress = "in_progress";
inline constexpr std::string_view kTaskCompleted = "completed";
inline constexpr std::string_view kTaskFailed = "failed";
inline constexpr std::string_view kTaskStopped = "stopped";
inline constexpr std::string_view kTaskTimedOut = "timed_out";
inline constexpr std::string_view kTaskDeleted = "deleted";

// Metadata keys in use. Times are Unix milliseconds.
inline constexpr std::string_view kMetaStartedAt = "started_at";
inline constexpr std::string_view kMetaFinishedAt = "finished_at";
inline constexpr std::string_view kMetaLastActivityAt = "last_activity_at";
inline constexpr std::string_view kMetaExitCode = "exit_code";
inline constexpr std::string_view kMetaShellReason = "shell_reason";
inline constexpr std::string_view kMetaError = "error";
inline constexpr std::string_view kMetaLastActivitySummary = "last_activity_summary";
inline constexpr std::string_view kMetaOutputLimitBytes = "output_limit_bytes";
inline constexpr std::string_view kMetaNotified = "notified";
inline constexpr std::string_view kMetaStallDetected = "stall_detected";
inline constexpr std::string_view kMetaIdleDetected = "idle_detected";
inline constexpr std::string_view kMetaOutputTruncated = "output_truncated";

// Free-form task attributes; written with sorted keys.
using TaskMetadata = std::map<std::string, base::json::Json>;

// One item of a session's task list ("planning") or one background run.
struct Task {
  std::string id;  // unique within the session's task list
  std::string kind;
  std::string subject;
  std::string description;
  std::string status;
  std::string owner;
  std::string active_form;  // shown while the task runs
  TaskMetadata metadata;
  std::vector<std::string> blocks;      // tasks that wait for this one
  std::vector<std::string> blocked_by;  // tasks this one waits for
  int64_t created_at = 0;               // Unix milliseconds
  int64_t updated_at = 0;
  friend bool operator==(const Task&, const Task&) = default;
};

// The JSON form, keys in this order: "id", "kind", "subject", "description"?,
// "activeForm"?, "status", "owner"?, "metadata"? (when it has entries),
// "blocks", "blockedBy" (always, [] when empty), "createdAt"?, "updatedAt"?
// (when not 0).
void WriteJSON(base::json::Writer& writer, const Task& task);
base::Result<std::string> MarshalJSON(const Task& task);
// Reads the JSON form; keys are matched case-insensitively after exact, a
// value of the wrong JSON type is an error, null lists read as empty.
base::Result<Task> TaskFromJSON(const base::json::Json& value);
base::Result<Task> UnmarshalTask(std::string_view text);

// "background_shell" or "background_agent".
bool IsBackgroundTask(const Task& task);
// "completed", "failed", "stopped", "timed_out" or "deleted".
bool IsTerminalTaskStatus(std::string_view status);

// Metadata readers that tolerate values stored as text. nullopt means not found.
// A boolean, or text (trimmed) that reads as one: "1", "t", "T", "TRUE",
// "true", "True", "0", "f", "F", "FALSE", "false", "False".
std::optional<bool> TaskMetadataBool(const TaskMetadata& metadata, std::string_view key);
// An integer; a floating-point number truncated toward zero; or text (trimmed)
// that parses as a base-10 signed 64-bit integer.
std::optional<int64_t> TaskMetadataInt64(const TaskMetadata& metadata, std::string_view key);
// TaskMetadataInt64 narrowed to int; not found when the value does not fit.
std::optional<int> TaskMetadataInt(const TaskMetadata& metadata, std::string_view key);
// A string as it stands, or a number's JSON text; empty for anything else.
std::string TaskMetadataString(const TaskMetadata& metadata, std::string_view key);

// Records the end of a background shell command in its task (times, exit code,
// reason, status, error and summary); `result` is null when there was none.
// The caller stores the task afterwards. Times come from `clock`.
void ApplyShellResultToTask(Task& task, const ShellResult* result,
                            const base::Clock& clock = base::SystemClock());

// The tasks of one session. Implemented by the local task store; called by the
// task tools, the Bash tool, the background launcher and the agent, from
// several threads at once (a read followed by an update is not atomic).
class TaskStore {
 public:
  virtual ~TaskStore() = default;
  virtual base::Status AddBlockedBy(std::string_view id, const std::vector<std::string>& ids) = 0;
  virtual base::Status AddBlocks(std::string_view id, const std::vector<std::string>& ids) = 0;
  virtual base::Status AppendOutput(std::string_view id, std::string_view text) = 0;
  // Stores a new task and returns it as stored (id assigned when empty, status
  // "pending" when empty); an unknown kind is rejected.
  virtual base::Result<Task> Create(Task task) = 0;
  virtual base::Status Delete(std::string_view id) = 0;
  virtual base::Result<Task> Get(std::string_view id) = 0;
  virtual base::Result<std::vector<Task>> List() = 0;
  virtual std::string OutputPath(std::string_view id) = 0;
  virtual base::Result<std::string> ReadOutput(std::string_view id) = 0;
  // Replaces the stored task.
  virtual base::Status Update(std::string_view id, const Task& task) = 0;
};

// Optional capability of a task store, derived from beside TaskStore: whether
// retention clean-up removed a task's output. Implemented by the local task
// store; the background-task tools find it with dynamic_cast.
class TaskOutputCleanedChecker {
 public:
  virtual ~TaskOutputCleanedChecker() = default;
  virtual bool IsOutputCleaned(std::string_view id) = 0;
};

// Optional capability of a task store, derived from beside TaskStore: a read,
// change and write of one record that no other writer can come between.
// `change` edits the record and answers whether to store it; Modify answers
// whether it was stored. Implemented by the local task store; the agent finds
// it with dynamic_cast.
class TaskModifier {
 public:
  virtual ~TaskModifier() = default;
  virtual base::Result<bool> Modify(std::string_view id,
                                    const std::function<bool(Task&)>& change) = 0;
};

// One read-change-write of the record `id`: through the store's TaskModifier
// when it has one, else a Get and an Update (which another writer may come
// between). `change` answers whether to store; the answer is whether it was.
base::Result<bool> ModifyTask(TaskStore& store, std::string_view id,
                              const std::function<bool(Task&)>& change);

}  // namespace zedod::env
