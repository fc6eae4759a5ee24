// The background-task commands on the UI thread, each figure beside its
// goal: build/bench/bench/zedod_bg_tasks_bench.
//   - /ps with 20 running tasks in a real task store, one of them with a
//     4 GiB (sparse) output file;
//   - the once-a-minute recount of 200 running tasks (a listing of the
//     store and one look at each output file).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/time.h"
#include "cli/localio/task_store.h"
#include "cli/tui/core/model.h"
#include "smoke.h"
#include "timing.h"

namespace {

namespace core = zedod::cli::tui::core;
namespace localio = zedod::cli::localio;
namespace aio = zedod::aio;

class StoreHost final : public core::BackgroundTaskHost {
 public:
  explicit StoreHost(std::shared_ptr<localio::TaskStore> s) : store(std::move(s)) {}
  std::shared_ptr<aio::TaskStore> BackgroundTaskStore() const override { return store; }
  std::shared_ptr<aio::BackgroundLauncher> BackgroundTaskLauncher() const override {
    return nullptr;
  }
  zedod::base::Context BackgroundTaskContext() const override {
    return zedod::base::Context::Background();
  }
  std::shared_ptr<localio::TaskStore> store;
};

// A store of `n` running shell tasks with a line of output each.
std::shared_ptr<localio::TaskStore> MakeStore(const std::string& dir, int n) {
  auto store = std::make_shared<localio::TaskStore>(dir);
  const int64_t now = zedod::base::UnixMilli(std::chrono::system_clock::now());
  for (int i = 0; i < n; ++i) {
    auto t = store->Create(aio::Task{.kind = "background_shell",
                                     .subject = "npm run job-" + std::to_string(i),
                                     .status = "in_progress",
                                     .metadata = {{"started_at", now - 60'000}},
                                     .created_at = now - 60'000,
                                     .updated_at = now - 60'000});
    if (t) (void)store->AppendOutput(t->id, "listening on :" + std::to_string(3000 + i) + "\n");
  }
  return store;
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
    const double us = zedod::bench::MedianMicros(runs, [&] {
      m.command_output_buf.clear();
      m.ShowBackgroundProcesses();
    });
    if (m.command_output_buf.find("tail\n  • ") == std::string::npos) {
      status = Fail("the large task's output is missing from /ps");
    }
    std::printf("/ps, 20 tasks, one with a 4 GiB output:  %8.3f ms (goal <= 5 ms)\n", us / 1000);
  }
  {
    const int n = zedod::bench::SmokeOr(200, 5);
    StoreHost host(MakeStore(root + "/recount", n));
    core::StaticAppInfo app;
    core::Model m(app);
    m.background_tasks = &host;
    const auto now = std::chrono::system_clock::now();
    const double us =
        zedod::bench::MedianMicros(runs, [&] { m.RefreshBackgroundTaskStatusAt(now); });
    if (m.running_background_task_count != n) status = Fail("the recount missed tasks");
    std::printf("recount of %d running tasks:            %8.3f ms (goal <= 2 ms)\n", n, us / 1000);
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return status;
}
