// Scheduled-prompt tasks as the scheduler sees them, and the deterministic
// per-task jitter that spreads their firing times.
//
// Pure functions, safe on any thread; called by the scheduler of scheduled
// prompts, which holds the configuration and may let its host replace it.
// Times are Unix milliseconds; minutes of the hour are read in local time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zedod::cron {

// One scheduled prompt.
struct Task {
  std::string id;  // eight lowercase hexadecimal digits
  std::string cron;
  std::string prompt;
  int64_t created_at = 0;
  std::optional<int64_t> last_fired_at;
  bool recurring = false;
  friend bool operator==(const Task&, const Task&) = default;
};

struct JitterConfig {
  double recurring_frac = 0;      // largest delay of a recurring run, as a share of its interval
  int64_t recurring_cap_ms = 0;   // upper bound of that delay
  int64_t one_shot_max_ms = 0;    // largest advance of a one-shot run
  int64_t one_shot_floor_ms = 0;  // smallest advance of a one-shot run
  int one_shot_minute_mod =
      0;  // advance only runs whose minute is a multiple (below 1 counts as 1)
  int64_t recurring_max_age_ms = 0;  // recurring tasks older than this are aged; 0: never
};

// The values the local scheduler uses: a tenth of the interval capped at 15
// minutes; up to 90 seconds early on the full and half hour; aged after 7 days.
inline constexpr JitterConfig kDefaultJitterConfig{
    .recurring_frac = 0.1,
    .recurring_cap_ms = 900000,
    .one_shot_max_ms = 90000,
    .one_shot_floor_ms = 0,
    .one_shot_minute_mod = 30,
    .recurring_max_age_ms = 604800000,
};

// The task's fixed fraction in [0, 1): its first eight characters read as a
// hexadecimal number over 2^32; 0 when they are not eight hexadecimal digits.
double JitterFrac(std::string_view task_id);

// The next run of a recurring task, delayed by its share of the interval to
// the run after it (never more than the cap); 0 when there is no run.
int64_t JitteredNextCronRunMs(std::string_view expression, int64_t from_ms,
                              std::string_view task_id, const JitterConfig& config);

// The next run of a one-shot task, advanced by up to the configured maximum
// when its minute is a multiple of the configured modulus, but never before
// `from_ms`; 0 when there is no run.
int64_t OneShotJitteredNextCronRunMs(std::string_view expression, int64_t from_ms,
                                     std::string_view task_id, const JitterConfig& config);

// In list order, the one-shot tasks whose first run after creation lies
// before `now_ms`.
std::vector<Task> FindMissedOneShotTasks(const std::vector<Task>& tasks, int64_t now_ms);

// True when aging is on, the task is recurring and it was created at least
// the configured age before `now_ms`.
bool IsRecurringTaskAged(const Task& task, int64_t now_ms, const JitterConfig& config);

}  // namespace zedod::cron
