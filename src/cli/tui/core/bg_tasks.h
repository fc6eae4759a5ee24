// The session's background tasks as the user sees them in the prompt: the
// /ps listing (running tasks, or with "--all" also the last 20 finished
// ones, each with its status, id, run time, exit code and latest output),
// /stop (one task by id, or every running one) and the status bar's count
// of running tasks with its warning about tasks that look stuck.
//
// The commands and the recount are methods of the UI model (cmd_tasks.cpp);
// this header holds the session's side they read (BackgroundTaskHost, which
// the interactive application implements over its task store and background
// launcher) and the plain functions that format one task.
//
// THREAD-SAFETY: the host is called on the UI thread only; the store and
// the launcher it hands out are safe from any thread (the launcher's runs
// update records and output files from their own threads meanwhile). The
// plain functions are pure, except that BackgroundOutputTail and
// OutputModTime read the file system.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "env/env.h"

namespace zedod::cli::tui::core {

// What the background-task commands ask of the session.
class BackgroundTaskHost {
 public:
  virtual ~BackgroundTaskHost() = default;
  // The session's task store; null: the session has none.
  virtual std::shared_ptr<env::TaskStore> BackgroundTaskStore() const = 0;
  // The launcher that stops running tasks; null: stops fail.
  virtual std::shared_ptr<env::BackgroundLauncher> BackgroundTaskLauncher() const = 0;
  // The session's context; stops run under it.
  virtual base::Context BackgroundTaskContext() const = 0;
};

using WallTime = std::chrono::system_clock::time_point;

// Listings keep at most this many tasks with "--all" (the newest).
inline constexpr size_t kMaxListedBackgroundTasks = 20;
// The latest output shown for a task: at most this many bytes of its end.
inline constexpr size_t kBackgroundSnippetBytes = 1024;
// How much of the end of an output file /ps reads at most: enough for the
// snippet after trailing blank output, never the whole of a large file.
inline constexpr size_t kBackgroundTailReadBytes = 64 * 1024;
// A running task whose last sign of life is this old looks stuck.
inline constexpr std::chrono::seconds kBackgroundStaleAfter{15 * 60};
// The status bar's count is recomputed from the spinner at most this often.
inline constexpr std::chrono::seconds kBackgroundRecountInterval{60};

// A background shell or sub-agent, not the hidden Explore shadow.
bool IsListedBackgroundTask(const env::Task& task);

// The status as /ps shows it ("running", "timed out", ...; an unknown
// status as it stands, trimmed).
std::string BackgroundTaskPSStatus(const env::Task& task);
// The metadata line: status, id, run time (unless unknown) and, for a task
// that no longer runs, "exit N", joined by " · ".
std::string BackgroundTaskPSMeta(const env::Task& task, WallTime now);
// The first line of a subject, trimmed; empty for a blank one.
std::string FirstTaskSubjectLineForTUI(std::string_view subject);
// The time since the task started ("started_at", else its creation), or
// "unknown" when neither is known.
std::string FormatTaskRuntime(const env::Task& task, WallTime now);
// "0s", "42s", "5m 07s", "2h 03m" (whole seconds; negative as zero).
std::string FormatTaskDuration(std::chrono::nanoseconds d);
// The latest of the output file's change time (zero: unknown) and the
// task's "last_activity_at", update, "started_at" and creation times that
// are set.
WallTime BackgroundTaskLastActivityTime(WallTime output_mod_time, const env::Task& task);

// The end of the output file at `path`, for the snippet: at most
// kBackgroundTailReadBytes are read, white space trimmed, then at most the
// last `max_bytes` kept, starting at a character boundary, and trimmed
// again. Empty when the file is missing, unreadable or not a regular file
// (a FIFO is never waited on).
std::string BackgroundOutputTail(const std::string& path, size_t max_bytes);
// The modification time of the regular file at `path`; zero when it cannot
// be examined.
WallTime OutputModTime(const std::string& path);

}  // namespace zedod::cli::tui::core
