/*
 * Shifts cron runs by an amount derived from the task's id, so that the same task keeps the same
 * share of the allowed shift. Recurring runs move later by part of their interval and one-shot
 * runs move earlier. The unshifted times come from NextCronRunMs, whose 0 for "no run" is passed
 * on before any arithmetic.
 */
#include "cron/jitter.h"

#include <time.h>

#include <algorithm>

#include "cron/expression.h"

namespace zedod::cron {

double JitterFrac(std::string_view task_id) {
  if (task_id.size() < 8) return 0;
  uint64_t n = 0;
  for (char c : task_id.substr(0, 8)) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return 0;
    }
    n = n * 16 + static_cast<uint64_t>(digit);
  }
  // Eight digits stay below 2^32, so the result is below 1 and exact in a double.
  return static_cast<double>(n) / 4294967296.0;
}

int64_t JitteredNextCronRunMs(std::string_view expression, int64_t from_ms,
                              std::string_view task_id, const JitterConfig& config) {
  int64_t next = NextCronRunMs(expression, from_ms);
  if (next == 0) return 0;
  int64_t after = NextCronRunMs(expression, next);
  // Without a second run there is no interval to take a share of.
  if (after == 0) return next;
  // An hourly task with fraction 0.5 and share 0.1 gets 3600000 * 0.05 = 180000 ms, three minutes.
  auto delay = static_cast<int64_t>(static_cast<double>(after - next) *
                                    (JitterFrac(task_id) * config.recurring_frac));
  return next + std::min(delay, config.recurring_cap_ms);
}

int64_t OneShotJitteredNextCronRunMs(std::string_view expression, int64_t from_ms,
                                     std::string_view task_id, const JitterConfig& config) {
  int64_t next = NextCronRunMs(expression, from_ms);
  if (next == 0) return 0;
  time_t secs = static_cast<time_t>(next / 1000);
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return next;
  // Keeps the remainder below from dividing by zero.
  int mod = std::max(config.one_shot_minute_mod, 1);
  if (tm.tm_min % mod != 0) return next;
  auto spread = static_cast<int64_t>(
      JitterFrac(task_id) * static_cast<double>(config.one_shot_max_ms - config.one_shot_floor_ms));
  // With the default configuration and fraction 0.5, 14:30:00 becomes 14:29:15. The lower bound
  // matters when the start is closer to the run than the advance.
  return std::max(next - (config.one_shot_floor_ms + spread), from_ms);
}

std::vector<Task> FindMissedOneShotTasks(const std::vector<Task>& tasks, int64_t now_ms) {
  std::vector<Task> missed;
  for (const Task& task : tasks) {
    if (task.recurring) continue;
    int64_t next = NextCronRunMs(task.cron, task.created_at);
    if (next != 0 && next < now_ms) missed.push_back(task);
  }
  return missed;
}

bool IsRecurringTaskAged(const Task& task, int64_t now_ms, const JitterConfig& config) {
  if (config.recurring_max_age_ms == 0 || !task.recurring) return false;
  int64_t age;
  // The difference does not fit 64 bits, so its sign alone decides: a later now means an age
  // beyond any limit.
  if (__builtin_sub_overflow(now_ms, task.created_at, &age)) return now_ms > task.created_at;
  return age >= config.recurring_max_age_ms;
}

}  // namespace zedod::cron
