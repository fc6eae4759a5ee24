// The stall watchdog of one background shell task: it keeps the time of the
// last output and its last kilobyte, and when the task has been silent for a
// while on what looks like an interactive prompt ("Overwrite? (y/n)"), marks
// the task in the task store once and reports it, so the agent can be told.
//
// The background launcher makes one BgTaskWatchdog per background shell task,
// feeds it every output chunk (Observe, on the shell's reader threads) and
// starts the monitor with StartBgTaskWatchdog; it stops the monitor once the
// command has ended and its final state is stored.
//
// THREAD-SAFETY: BgTaskWatchdog is safe from any thread; `mu_` is held only
// for its own fields, never while the store or the callback runs. The monitor
// runs on a thread owned by the returned BgTaskWatchdogMonitor, which calls
// the on-stall callback on that thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "agent/task_notification.h"
#include "base/clock.h"
#include "base/context.h"
#include "env/task.h"

namespace zedod::cli::localenv {

inline constexpr size_t kBgTaskTailBytes = 1024;
inline constexpr std::string_view kBgTaskStallSummary =
    "A background Bash task appears stalled waiting for interactive input.";

// How often the monitor looks, and how long a task must be silent. A value of
// zero or less disables the monitor.
struct BgTaskWatchdogTiming {
  std::chrono::nanoseconds tick = std::chrono::seconds(5);
  std::chrono::nanoseconds quiet = std::chrono::seconds(45);
};

class BgTaskWatchdog {
 public:
  // The last output time starts at now (from `clock`, which must outlive
  // the watchdog).
  explicit BgTaskWatchdog(const base::Clock& clock = base::SystemClock());

  // Records one output chunk; an empty one does not count as output.
  void Observe(std::string_view chunk);

  struct Snapshot {
    std::chrono::steady_clock::time_point last_output_at;
    std::string tail;  // the last 1,024 bytes of output at most
    bool stalled = false;
  };
  Snapshot Snap() const;

  // Sets the stalled flag; it is never cleared.
  void MarkStalled();

  const base::Clock& clock() const { return clock_; }

 private:
  const base::Clock& clock_;
  mutable std::mutex mu_;  // guards last_output_at_, tail_, stalled_
  std::chrono::steady_clock::time_point last_output_at_;
  std::string tail_;
  bool stalled_ = false;
};

using BgTaskStallCallback = std::function<void(const agent::TaskNotification&)>;

// The running monitor of one task. Stop() (or destruction) ends it and
// returns once its thread has ended; a monitor that never started stops at once.
class [[nodiscard]] BgTaskWatchdogMonitor {
 public:
  BgTaskWatchdogMonitor() = default;
  BgTaskWatchdogMonitor(BgTaskWatchdogMonitor&&) noexcept = default;
  BgTaskWatchdogMonitor& operator=(BgTaskWatchdogMonitor&& other) noexcept;
  ~BgTaskWatchdogMonitor() { Stop(); }

  bool running() const { return thread_.joinable(); }
  // Signals the monitor to end and waits for it; a second call does nothing.
  // Called from the callback itself, it only signals.
  void Stop();

 private:
  friend BgTaskWatchdogMonitor StartBgTaskWatchdog(const base::Context&, env::TaskStore*,
                                                   std::string, std::shared_ptr<BgTaskWatchdog>,
                                                   BgTaskStallCallback, BgTaskWatchdogTiming);
  base::CancelFunc cancel_;
  std::jthread thread_;
};

// Starts the monitor of task `task_id`: on every tick, when the task is not
// yet reported, has printed something, has been silent for the quiet time
// and its last line looks like a prompt, it marks the task
// (MarkBgTaskStalled) and on success sets the stalled flag and calls
// `on_stall` (may be empty). It ends with Stop() or when `ctx` ends. Nothing
// starts without a store, without a watchdog, or with a timing of zero.
// `store` and `watchdog` must outlive the monitor.
BgTaskWatchdogMonitor StartBgTaskWatchdog(const base::Context& ctx, env::TaskStore* store,
                                          std::string task_id,
                                          std::shared_ptr<BgTaskWatchdog> watchdog,
                                          BgTaskStallCallback on_stall,
                                          BgTaskWatchdogTiming timing = {});

// The last line of the output that is not blank, trimmed; empty when none.
std::string PromptTailLastLine(std::string_view tail);
// Whether that line matches one of the prompt patterns.
bool LooksLikeBgPrompt(std::string_view tail);

// Marks an "in_progress" task not yet marked as stalled ("stall_detected",
// "stall_detected_at", "stall_summary", "stall_tail" and "updatedAt") and
// builds its notification; nullopt when the task is not in progress, is
// marked already, or the store fails. With the local store the status check
// and the write are one step under the store's locks, so a final state
// stored meanwhile is never overwritten.
std::optional<agent::TaskNotification> MarkBgTaskStalled(env::TaskStore& store,
                                                         std::string_view task_id,
                                                         std::string_view tail,
                                                         const base::Clock& clock);

}  // namespace zedod::cli::localenv
