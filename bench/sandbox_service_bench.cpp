// The sandbox service's work around one Bash command, without running it:
// plan, wrap (the bwrap command line, the command's own proxy sockets), the
// clean-up after it and the annotation of its error output, in a git project
// with network limits in force. Goal: at most 1 ms per command.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "cli/sandboxio/service.h"

namespace {

namespace fs = std::filesystem;
using namespace zedod;

struct Project {
  std::string root;
  Project() {
    std::string tmpl = (fs::temp_directory_path() / "sbx-svc-bench-XXXXXX").string();
    root = fs::canonical(::mkdtemp(tmpl.data())).string();
    const std::string cmd = "cd '" + root + "' && GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent git init -q";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  ~Project() { fs::remove_all(root); }
};

void BM_CommandRoundTrip(benchmark::State& state) {
  static Project project;
  config::SandboxSettings settings;
  settings.enabled = true;
  settings.filesystem.emplace().allow_write = std::vector<std::string>{"."};
  settings.network.emplace().allowed_domains = std::vector<std::string>{"example.com"};
  sandbox::ManagerOptions m;
  m.host.tmpdir = project.root;
  m.helper = {"/bin/true"};
  // Only the command line is made here; whether bwrap works does not matter.
  m.check_dependencies = [](const std::string&) { return sandbox::DependencyCheck{}; };
  const auto ctx = base::Context::Background();
  auto service = cli::sandboxio::Service::New(ctx, settings, project.root,
                                              {cli::sandboxio::WithManagerOptions(m)});
  if (!service) {
    state.SkipWithError(service.error().What().c_str());
    return;
  }
  const cli::sandboxio::CommandRequest request{.command = "git status && make -j4 test",
                                               .source = "bash_tool"};
  for (auto _ : state) {
    auto plan = (*service)->PlanCommand(request);
    auto wrapped = (*service)->WrapCommand(ctx, request);
    if (!wrapped) {
      state.SkipWithError(wrapped.error().What().c_str());
      return;
    }
    auto note = wrapped->cleanup(ctx);
    auto annotated = (*service)->AnnotateStderr(request.command, "make: error\n", wrapped->mark);
    benchmark::DoNotOptimize(plan);
    benchmark::DoNotOptimize(note);
    benchmark::DoNotOptimize(annotated);
  }
  state.counters["goal_us"] = 1000;
}
BENCHMARK(BM_CommandRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
