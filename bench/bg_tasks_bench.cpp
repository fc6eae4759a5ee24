// The background-task commands on the UI thread, each figure beside its
// goal: build/bench/bench/zedod_bg_tasks_bench.
//   - /ps with 20 running tasks in a real task store, one of them with a
//     4 GiB (sparse) output file;
//   - the once-a-minute recount of 200 running tasks (a listing of the
//     store and one look at each output file).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "cli/localenv/task_store.h"
#include "cli/tui/model/model.h"
#include "smoke.h"
#include "timing.h"

namespace {

namespace core = zedod::cli::tui::core;
namespace localenv = zedod::cli::localenv;
namespace env = zedod::env;

class StoreHost final : public core::BackgroundTaskHost {
 public:
  explicit StoreHost(std::shared_ptr<localenv::TaskStore> s) : store(std::move(s)) {}
  std::shared_ptr<env::TaskStore> BackgroundTaskStore() const override { return store; }
  std::shared_ptr<env::BackgroundLauncher> BackgroundTaskLauncher() const override {
    return nullptr;
  }
  zedod::base::Context BackgroundTaskContext() const override {
    return zedod::base::Context::Background();
  }
  std::shared_ptr<localenv::TaskStore> store;
};

// A store of `n` running shell tasks with a line of output each.
std::shared_ptr<localenv::TaskStore> MakeStore(const std::string& dir, int n) {
  auto store = std::make_shared<localenv::TaskStore>(dir);
  const int64_t now = zedod::base::UnixMilli(std::chrono::system_clock::now());
  for (int i = 0; i < n; ++i) {
    auto t = store->Create(env::Task{.kind = "background_shell",
                                     .subject = "npm run job-" + std::to_string(i),
                                     .status = "in_progress",
                                     .metadata = {{"started_at", now - 60'000}},
                                     .created_at = now - 60'000,
                                     .updated_at = now - 60'000});
    if (t) (void)store->AppendOutput(t->id, "listening on :" + std::to_string(3000 + i) + "\n");
  }
  return store;
}

double ThreadCpuMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The median wall time and the median CPU time of `runs` calls, in
// milliseconds: on a busy machine the CPU time is the steadier figure.
struct Timing {
  double wall_ms = 0;
  double cpu_ms = 0;
};
template <class Fn>
Timing Measure(int runs, Fn&& fn) {
  std::vector<double> cpu;
  const double wall = zedod::bench::MedianMicros(runs, [&] {
    const double start = ThreadCpuMicros();
    fn();
    cpu.push_back(ThreadCpuMicros() - start);
  });
  std::sort(cpu.begin(), cpu.end());
  return {wall / 1000, cpu[cpu.size() / 2] / 1000};
}

void Figure(const char* name, Timing t, const char* goal) {
  std::printf("%-44s %8.3f ms (CPU %.3f ms)  goal %s\n", name, t.wall_ms, t.cpu_ms, goal);
}

int Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  return 1;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/zedod-bg-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail("mkdtemp failed");
  const std::string root = tmpl;
  const int runs = zedod::bench::SmokeOr(51, 1);
  int status = 0;
  {
    // /ps with 20 tasks, the first with 4 GiB of output (smoke: 1 MiB).
    auto store = MakeStore(root + "/ps", 20);
    auto listed = store->List();
    if (!listed || listed->empty()) return Fail("no tasks stored");
    {
      const int fd = ::open(store->OutputPath(listed->front().id).c_str(), O_WRONLY);
      const off_t size = zedod::bench::SmokeOr<off_t>(off_t{4} << 30, off_t{1} << 20);
      if (fd < 0 || ::ftruncate(fd, size) != 0 || ::pwrite(fd, "tail\n", 5, size) != 5) {
        return Fail("cannot make the large output file");
      }
      ::close(fd);
    }
    StoreHost host(store);
    core::StaticAppInfo app;
    core::Model m(app);
    m.background_tasks = &host;
    const Timing ps = Measure(runs, [&] {
      m.command_output_buf.clear();
      m.ShowBackgroundProcesses();
    });
    if (m.command_output_buf.find("tail\n  • ") == std::string::npos) {
      status = Fail("the large task's output is missing from /ps");
    }
    Figure("/ps, 20 tasks, one with a 4 GiB output", ps, "<= 5 ms");
  }
  {
    const int n = zedod::bench::SmokeOr(200, 5);
    StoreHost host(MakeStore(root + "/recount", n));
    core::StaticAppInfo app;
    core::Model m(app);
    m.background_tasks = &host;
    const auto now = std::chrono::system_clock::now();
    const Timing recount = Measure(runs, [&] { m.RefreshBackgroundTaskStatusAt(now); });
    if (m.running_background_task_count != n) status = Fail("the recount missed tasks");
    Figure(("recount of " + std::to_string(n) + " running tasks").c_str(), recount, "<= 2 ms");
    Figure("  of which the task store's listing", Measure(runs, [&] { (void)host.store->List(); }),
           "none of its own");
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return status;
}
