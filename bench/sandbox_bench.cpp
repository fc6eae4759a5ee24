// Sandbox data work per wrapped command: the mandatory deny list of a git
// project with a linked worktree and ten writable roots (goal: at most
// 500 µs), and one domain-filter check against 200 patterns (goal: at most
// 5 µs).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "sandbox/domain_filter.h"
#include "sandbox/protected_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace zedod::sandbox;

// A git project, a linked worktree of it (the working folder) and ten
// writable roots, made once with the real git.
struct Project {
  std::string root, worktree;
  std::vector<std::string> roots;
  Project() {
    std::string tmpl = (fs::temp_directory_path() / "sbx-bench-XXXXXX").string();
    root = fs::canonical(::mkdtemp(tmpl.data())).string();
    const std::string git =
        "GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent git -c user.name=b -c user.email=b@b ";
    const std::string cmd = "cd '" + root + "' && mkdir repo && cd repo && " + git + "init -q && " +
                            git + "commit -q --allow-empty -m c && " + git +
                            "worktree add -q ../wt";
    if (std::system(cmd.c_str()) != 0) std::abort();
    worktree = root + "/wt";
    for (int i = 0; i < 10; ++i) {
      roots.push_back(root + "/write" + std::to_string(i));
      fs::create_directories(roots.back());
    }
  }
  ~Project() { fs::remove_all(root); }
};

void BM_MandatoryDenyPaths(benchmark::State& state) {
  static Project project;
  const HostPaths host = HostPaths::Current();
  size_t n = 0;
  for (auto _ : state) {
    auto paths =
        GetMandatoryDenyWritePathsWithOptions(project.worktree, project.roots, false, host);
    n = paths.size();
    benchmark::DoNotOptimize(paths);
  }
  state.counters["paths"] = static_cast<double>(n);
  state.counters["goal_us"] = 500;
}
BENCHMARK(BM_MandatoryDenyPaths)->Unit(benchmark::kMicrosecond);

void BM_FilterCheck200(benchmark::State& state) {
  std::vector<std::string> allowed, denied;
  for (int i = 0; i < 100; ++i) {
    allowed.push_back("*.allowed" + std::to_string(i) + ".example.com");
    denied.push_back("denied" + std::to_string(i) + ".example.org");
  }
  DomainFilter filter(allowed, denied, nullptr);
  const auto ctx = zedod::base::Context::Background();
  // The last allowed pattern admits it, so every pattern is tried.
  const std::string host = "api.allowed99.example.com";
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.Check(ctx, host, 443));
  }
  state.counters["goal_us"] = 5;
}
BENCHMARK(BM_FilterCheck200)->Unit(benchmark::kMicrosecond);

}  // namespace

