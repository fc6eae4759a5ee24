// What the model is offered, timed: the system blocks of a repository of
// 10,000 files with 100 changed (git and uname included), the agent's New
// with every role set, and one web search round trip on loopback, each
// printed beside its goal.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "cli/cronintegration/memory_store.h"
#include "cli/localenv/background_launcher.h"
#include "cli/localenv/cron_task_manager.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/gateway_web_searcher.h"
#include "cli/localenv/shell.h"
#include "cli/localenv/task_store.h"
#include "cli/prompt/dynamic.h"
#include "fakegateway/fake_gateway.h"
#include "skill/composite.h"
#include "smoke.h"

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The median of `runs` timings of `fn`, in milliseconds.
template <typename Fn>
double MedianMs(int runs, Fn&& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    fn();
    t.push_back(Ms(Clock::now() - start));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// `goal` below 0: a figure without a goal.
void Print(const char* what, double value, const char* unit, double goal) {
  if (goal < 0) {
    std::printf("%-62s %10.3f %s  (no goal)\n", what, value, unit);
    return;
  }
  std::printf("%-62s %10.3f %s  (goal <= %g %s) %s\n", what, value, unit, goal, unit,
              value <= goal ? "ok" : "MISSED");
}

bool Sh(const std::string& line) { return std::system(line.c_str()) == 0; }

}  // namespace

int main() {
  const std::string root = (std::filesystem::temp_directory_path() /
                            ("zedod-registry-bench-" + std::to_string(::getpid())))
                               .string();
  const std::string repo = root + "/repo";
  std::filesystem::create_directories(repo);
  // 100 folders of 100 files (10 of 10 in smoke mode); the first file of
  // each folder changed after the commit.
  const int side = bench::SmokeOr(100, 10);
  const int runs = bench::SmokeOr(21, 1);
  for (int d = 0; d < side; ++d) {
    const std::string dir = repo + "/dir" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < side; ++f) {
      std::ofstream(dir + "/file" + std::to_string(f) + ".txt") << "line " << d << " " << f << "\n";
    }
  }
  if (!Sh("cd '" + repo +
          "' && git init -q -b main . && git add -A && git -c user.name=b -c user.email=b@e "
          "-c commit.gpgsign=false commit -q -m init >/dev/null 2>&1")) {
    std::fprintf(stderr, "git setup failed\n");
    return 1;
  }
  for (int i = 0; i < side; ++i) {
    std::ofstream(repo + "/dir" + std::to_string(i) + "/file0.txt", std::ios::app) << "changed\n";
  }
  const base::Context ctx = base::Context::Background();
  (void)cli::prompt::BuildSystemBlocks(ctx, repo, "", "auto");  // warm the index stat cache
  Print("system blocks, 10,000 files with 100 changed (median of 21)",
        MedianMs(runs, [&] { (void)cli::prompt::BuildSystemBlocks(ctx, repo, "guide", "auto"); }),
        "ms", 50);
  // The floor under that figure: the slowest of the commands, run alone.
  Print("  of which `git status --short` alone (median of 21)",
        MedianMs(runs,
                 [&] {
                   (void)cli::prompt::GitCmd(ctx, repo, {"status", "--short"});
                 }),
        "ms", -1);

  auto fs = std::make_shared<cli::localenv::FS>();
  auto shell = std::make_shared<cli::localenv::Shell>();
  auto tasks = std::make_shared<cli::localenv::TaskStore>(root + "/tasks");
  auto launcher = std::make_shared<cli::localenv::BackgroundLauncher>(shell, tasks);
  auto cron = std::make_shared<cli::localenv::LocalCronTaskManager>(
      std::make_shared<cli::cronintegration::MemorySchedulerStore>(),
      std::make_shared<cli::cronintegration::MemorySchedulerStore>());
  auto skills = skill::NewDefaultLoader(fs, repo, root);
  auto env = env::NewEnvironment(fs, shell);
  auto make_config = [&] {
    agent::Config c;
    c.environment = env;
    c.emit = [](const event::Event&) {};
    c.cwd = repo;
    c.skill_loader = skills;
    c.task_store = tasks;
    c.background_launcher = launcher;
    c.cron_task_manager = cron;
    c.cron_durable_enabled = [] { return true; };
    c.model = "anthropic/ziruva-apex-4.7";
    c.session_id = "bench";
    return c;
  };
  (void)agent::New(make_config());
  Print("agent New with every role set (median of 201)",
        MedianMs(bench::SmokeOr(201, 1), [&] { (void)agent::New(make_config()); }), "ms", 1);
  auto a = agent::New(make_config());
  (void)a->ToolDefinitions();
  Print("tool definitions of a model call, cached (median of 1001)",
        MedianMs(bench::SmokeOr(1001, 1), [&] { (void)a->ToolDefinitions(); }), "ms", -1);

  fakegateway::FakeGateway gw;
  gw.SetHandler([](const fakegateway::RecordedRequest&) {
    return fakegateway::Response::Json(std::string(4096, 'r'));
  });
  cli::localenv::GatewayWebSearcher searcher(
      gw.BaseUrl(), [] { return base::Result<std::string>(std::string("token")); },
      [] { return int64_t{1}; });
  (void)searcher.Search(ctx, "warm up", {});
  Print("web search round trip on loopback (median of 51)",
        MedianMs(bench::SmokeOr(51, 1), [&] { (void)searcher.Search(ctx, "a b&c", {}); }), "ms",
        -1);

  std::filesystem::remove_all(root);
  return 0;
}
