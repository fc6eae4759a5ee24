// Task-store speed: the time of List over a folder of 1,000 records, and of
// one Create and one Update (each a temporary file renamed under the lock),
// printed beside their goals.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "cli/localenv/task_store.h"
#include "smoke.h"
#include "timing.h"

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;

// Fills a folder with records, lists it five times, updates one record repeatedly and prints the
// time of each operation. The steps build on one another: List and Update work on what the creates
// left, so the folder is removed only after the last timed step. The exit status tells whether the
// operations worked and the listing was complete, not whether the goals were met.
const int kRecords = zedod::bench::SmokeOr(1000, 10);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Half planning items with links, half finished background commands with the
// metadata their runs leave.
env::Task Nth(int i) {
  env::Task t{.kind = "planning",
              .subject = "Refactor the parser module, step " + std::to_string(i),
              .description = std::string(200, 'd'),
              .status = i % 3 == 0 ? "completed" : "in_progress",
              .active_form = "Refactoring the parser",
              .created_at = 1'700'000'000'000 + i};
  // Record 0 has no link; record 5 is blocked by "5".
  if (i > 0) t.blocked_by = {std::to_string(i)};
  if (i % 2 == 1) {
    // Odd records get an explicit id, so Nth(1) is stored as "b1", the record the update loop
    // relies on. Even records are passed without one.
    t.id = "b" + std::to_string(i);
    t.kind = "background_shell";
    t.metadata["command"] = "npm run build -- --filter=pkg" + std::to_string(i);
    t.metadata["notified"] = false;
    t.metadata["exit_code"] = 0;
    t.metadata["finished_at"] = 1'700'000'100'000 + i;
    t.metadata["shell_reason"] = "completed";
    t.metadata["last_activity_summary"] = "Background shell exited with 0 (completed).";
  }
  return t;
}

}  // namespace

int main() {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("zedod-task-bench-" + std::to_string(::getpid())))
          .string();
  cli::localenv::TaskStore store(dir);

  const auto create_start = Clock::now();
  for (int i = 0; i < kRecords; ++i) {
    if (auto made = store.Create(Nth(i)); !made) {
      std::fprintf(stderr, "create failed: %s\n", made.error().What().c_str());
      return 1;
    }
  }
  // A mean over all creates, which includes building the records in Nth.
  const double create_each = Seconds(Clock::now() - create_start) / kRecords;

  // The fastest of five runs is kept, which filters out runs slowed by other work. Wall and CPU
  // minima are tracked separately and may come from different runs.
  double best_list = 1e9, best_list_cpu = 1e9;
  size_t listed = 0;
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    const double cpu_start = zedod::bench::ProcessCpuSeconds();
    auto tasks = store.List();
    best_list_cpu = std::min(best_list_cpu, zedod::bench::ProcessCpuSeconds() - cpu_start);
    best_list = std::min(best_list, Seconds(Clock::now() - start));
    // A failed List counts as zero records, which turns the exit status into 1.
    listed = tasks ? tasks->size() : 0;
  }

  env::Task update = Nth(1);
  const int kUpdates = zedod::bench::SmokeOr(500, 5);
  const auto update_start = Clock::now();
  for (int i = 0; i < kUpdates; ++i) {
    // The value changes every round, so no two successive updates carry the same record.
    update.metadata["last_activity_at"] = i;
    if (!store.Update("b1", update)) return 1;
  }
  const double update_each = Seconds(Clock::now() - update_start) / kUpdates;
  std::filesystem::remove_all(dir);

  std::printf("task store: %d records (%zu listed)\n", kRecords, listed);
  std::printf("List:   %.2f ms   goal <= 20 ms   (CPU time %.2f ms)\n", best_list * 1e3,
              best_list_cpu * 1e3);
  std::printf("Create: %.0f us   goal <= 1000 us (mean of %d)\n", create_each * 1e6, kRecords);
  std::printf("Update: %.0f us   goal <= 1000 us (mean of %d)\n", update_each * 1e6, kUpdates);
  // A short or failed listing fails the run even though its times were printed.
  return listed == static_cast<size_t>(kRecords) ? 0 : 1;
}
