/*
 * Spots a background command that has gone silent at an interactive prompt and turns that into a
 * stored mark plus a notification. Output chunks refresh a time stamp and a bounded tail under a
 * mutex; the monitor thread copies both on a tick, checks silence, then the last line, and only
 * then goes to the task store. The in-memory flag follows a successful store write, so a failed
 * write leaves the task eligible on later ticks. Silence is measured on the steady clock, stored
 * times on the wall clock.
 */
#include "cli/localenv/bg_task_watchdog.h"

#include <re2/re2.h>

#include <array>
#include <memory>

#include "base/text.h"
#include "base/time.h"
#include "cli/localenv/task_store.h"

namespace zedod::cli::localenv {
namespace {

using env::Task;

// Tried in this order against the last non-blank line.
const std::array<std::unique_ptr<const RE2>, 8>& PromptPatterns() {
  // Built once, on the first call, and never destroyed, so a thread still matching during process
  // exit does not find the patterns gone.
  static const auto* patterns = new std::array<std::unique_ptr<const RE2>, 8>{
      std::make_unique<const RE2>(R"((?i)\(y/n\))"),
      std::make_unique<const RE2>(R"((?i)\[y/n\])"),
      std::make_unique<const RE2>(R"((?i)\(yes/no\))"),
      std::make_unique<const RE2>(R"((?i)\bcontinue\?\s*$)"),
      std::make_unique<const RE2>(R"((?i)\boverwrite\?\s*$)"),
      std::make_unique<const RE2>(R"((?i)\bproceed\?\s*$)"),
      std::make_unique<const RE2>(R"((?i)\bpress (?:any key|enter)\b)"),
      std::make_unique<const RE2>(
          R"((?i)\b(?:do you|would you|shall i|are you sure|ready to)\b.*\?\s*$)"),
  };
  return *patterns;
}

// Sets the stall marks on `task` when it is still running and not yet marked.
bool ApplyStallMarks(Task& task, std::string_view trimmed_tail, int64_t now) {
  // Both checks come before the first write, so a refused task is left untouched.
  if (task.status != env::kTaskInProgress) return false;
  if (env::TaskMetadataBool(task.metadata, env::kMetaStallDetected).value_or(false)) return false;
  task.metadata.insert_or_assign(std::string(env::kMetaStallDetected), true);
  task.metadata.insert_or_assign("stall_detected_at", now);
  task.metadata.insert_or_assign("stall_summary", std::string(kBgTaskStallSummary));
  task.metadata.insert_or_assign("stall_tail", std::string(trimmed_tail));
  task.updated_at = now;
  return true;
}

}  // namespace

BgTaskWatchdog::BgTaskWatchdog(const base::Clock& clock)
    : clock_(clock), last_output_at_(clock.SteadyNow()) {}

void BgTaskWatchdog::Observe(std::string_view chunk) {
  if (chunk.empty()) return;
  std::lock_guard guard(mu_);
  last_output_at_ = clock_.SteadyNow();
  // A chunk this large replaces the tail outright: of 3000 bytes, those from offset 1976 on stay.
  if (chunk.size() >= kBgTaskTailBytes) {
    tail_.assign(chunk.substr(chunk.size() - kBgTaskTailBytes));
    return;
  }
  // Makes room first, so the tail never exceeds the limit: 3 bytes held plus 1022 new are 1025, so
  // one old byte goes. The count cannot exceed the tail's size, because the chunk is shorter than
  // the limit here.
  if (tail_.size() + chunk.size() > kBgTaskTailBytes) {
    tail_.erase(0, tail_.size() + chunk.size() - kBgTaskTailBytes);
  }
  tail_.append(chunk);
}

// Copies all three fields under one lock, so the time and the tail belong together and the caller
// can run slow matching without blocking Observe().
BgTaskWatchdog::Snapshot BgTaskWatchdog::Snap() const {
  std::lock_guard guard(mu_);
  return {.last_output_at = last_output_at_, .tail = tail_, .stalled = stalled_};
}

void BgTaskWatchdog::MarkStalled() {
  std::lock_guard guard(mu_);
  stalled_ = true;
}

BgTaskWatchdogMonitor& BgTaskWatchdogMonitor::operator=(BgTaskWatchdogMonitor&& other) noexcept {
  if (this != &other) {
    // The loop watches its context, not the jthread's stop token. Without this cancel, the join
    // inside the thread's move assignment could last until the outer context ends.
    Stop();
    cancel_ = std::move(other.cancel_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void BgTaskWatchdogMonitor::Stop() {
  if (cancel_) cancel_();
  // A thread cannot join itself, so a call from the callback leaves the thread joinable for a
  // later Stop() from elsewhere.
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
}

BgTaskWatchdogMonitor StartBgTaskWatchdog(const base::Context& ctx, env::TaskStore* store,
                                          std::string task_id,
                                          std::shared_ptr<BgTaskWatchdog> watchdog,
                                          BgTaskStallCallback on_stall,
                                          BgTaskWatchdogTiming timing) {
  BgTaskWatchdogMonitor monitor;
  if (store == nullptr || watchdog == nullptr || timing.tick <= std::chrono::nanoseconds::zero() ||
      timing.quiet <= std::chrono::nanoseconds::zero()) {
    return monitor;
  }
  auto [child, cancel] = base::WithCancel(ctx);
  monitor.cancel_ = std::move(cancel);
  monitor.thread_ =
      std::jthread([ctx = std::move(child), store, task_id = std::move(task_id),
                    watchdog = std::move(watchdog), on_stall = std::move(on_stall), timing] {
        const base::Clock& clock = watchdog->clock();
        // The wait comes first, so the earliest check is one tick after the start.
        while (!ctx.WaitFor(timing.tick)) {
          BgTaskWatchdog::Snapshot snap = watchdog->Snap();
          if (snap.stalled || snap.tail.empty()) continue;
          // The bound is inclusive: with a quiet time of 45 s, 44 s of silence is skipped and 45 s
          // goes on.
          if (clock.SteadyNow() - snap.last_output_at < timing.quiet) continue;
          if (!LooksLikeBgPrompt(snap.tail)) continue;
          auto notification = MarkBgTaskStalled(*store, task_id, snap.tail, clock);
          if (!notification) continue;  // tried again on later ticks
          // Set before the callback, so whoever reacts to the report already sees the flag.
          watchdog->MarkStalled();
          if (on_stall) on_stall(*notification);
        }
      });
  return monitor;
}

std::string PromptTailLastLine(std::string_view tail) {
  while (!tail.empty() && (tail.back() == '\r' || tail.back() == '\n')) tail.remove_suffix(1);
  // Walks backwards line by line. For "Overwrite?\n\n  \r\n\r\n" the loop above leaves
  // "Overwrite?\n\n  "; the blank last line and the empty one before it are cut off, and
  // "Overwrite?" is returned.
  while (!tail.empty()) {
    const size_t newline = tail.rfind('\n');
    const std::string_view line =
        newline == std::string_view::npos ? tail : tail.substr(newline + 1);
    const std::string_view trimmed = base::TrimSpace(line);
    if (!trimmed.empty()) return std::string(trimmed);
    if (newline == std::string_view::npos) break;
    tail = tail.substr(0, newline);
  }
  return std::string();
}

bool LooksLikeBgPrompt(std::string_view tail) {
  const std::string line = PromptTailLastLine(tail);
  if (line.empty()) return false;
  for (const auto& pattern : PromptPatterns()) {
    if (RE2::PartialMatch(line, *pattern)) return true;
  }
  return false;
}

std::optional<agent::TaskNotification> MarkBgTaskStalled(env::TaskStore& store,
                                                         std::string_view task_id,
                                                         std::string_view tail,
                                                         const base::Clock& clock) {
  const int64_t now = base::UnixMilli(clock.Now());
  // The whole tail is kept for the report, not just the prompt line, so it can span several lines.
  const std::string_view trimmed = base::TrimSpace(tail);
  Task task;
  if (auto* local = dynamic_cast<TaskStore*>(&store)) {
    // One step under the store's locks: the status cannot change in between.
    auto stored = local->Modify(task_id, [&](Task& current) {
      if (!ApplyStallMarks(current, trimmed, now)) return false;
      task = current;
      return true;
    });
    // A store error and a refusal by the callback both end here without a notification.
    if (!stored || !*stored) return std::nullopt;
  } else {
    auto current = store.Get(task_id);
    if (!current || !ApplyStallMarks(*current, trimmed, now)) return std::nullopt;
    if (!store.Update(task_id, *current)) return std::nullopt;
    task = std::move(*current);
  }
  return agent::TaskNotification{
      .source = std::string(agent::kTaskNotificationSourceBash),
      .task_id = std::string(task_id),
      .kind = std::string(agent::kTaskNotificationStalled),
      .summary = std::string(kBgTaskStallSummary),
      .subject = task.subject,
      .command = env::TaskMetadataString(task.metadata, "command"),
      .output_file = store.OutputPath(task_id),
      .tail = std::string(trimmed),
      .created_at = now,
  };
}

}  // namespace zedod::cli::localenv
