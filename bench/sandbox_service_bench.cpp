// The sandbox service's work around one Bash command, without running it:
// plan, wrap (the bwrap command line, the command's own proxy sockets), the
// clean-up after it and the annotation of its error output, in a git project
// with network limits in force. Goal: at most 1 ms per command.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "cli/sandboxio/service.h"
#include "sandbox/linux_wrap.h"

namespace {

namespace fs = std::filesystem;
using namespace zedod;

// A git project (`root`) and, beside it, the temporary folder (`tmp`).
struct Project {
  std::string top, root, tmp;
  Project() {
    std::string tmpl = (fs::temp_directory_path() / "sbx-svc-bench-XXXXXX").string();
    top = fs::canonical(::mkdtemp(tmpl.data())).string();
    root = top + "/project";
    tmp = top + "/tmp";
    fs::create_directories(root);
    fs::create_directories(tmp);
    const std::string cmd =
        "cd '" + root + "' && GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent git init -q";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  ~Project() { fs::remove_all(top); }
};

// One service over the project, network limits in force.
std::shared_ptr<cli::sandboxio::Service> MakeService(const Project& project) {
  config::SandboxSettings settings;
  settings.enabled = true;
  settings.filesystem.emplace().allow_write = std::vector<std::string>{"."};
  settings.network.emplace().allowed_domains = std::vector<std::string>{"example.com"};
  sandbox::ManagerOptions m;
  m.host.tmpdir = project.tmp;
  m.helper = {"/bin/true"};
  // Only the command line is made here; whether bwrap works does not matter.
  m.check_dependencies = [](const std::string&) { return sandbox::DependencyCheck{}; };
  auto service = cli::sandboxio::Service::New(base::Context::Background(), settings, project.root,
                                              {cli::sandboxio::WithManagerOptions(m)});
  return service ? *service : nullptr;
}

const cli::sandboxio::CommandRequest kRequest{.command = "git status && make -j4 test",
                                              .source = "bash_tool"};

void BM_CommandRoundTrip(benchmark::State& state) {
  static Project project;
  const auto ctx = base::Context::Background();
  auto service = MakeService(project);
  if (!service) {
    state.SkipWithError("no service");
    return;
  }
  const auto& request = kRequest;
  for (auto _ : state) {
    auto plan = service->PlanCommand(request);
    auto wrapped = service->WrapCommand(ctx, request);
    if (!wrapped) {
      state.SkipWithError(wrapped.error().What().c_str());
      return;
    }
    auto note = wrapped->cleanup(ctx);
    auto annotated = service->AnnotateStderr(request.command, "make: error\n", wrapped->mark);
    benchmark::DoNotOptimize(plan);
    benchmark::DoNotOptimize(note);
    benchmark::DoNotOptimize(annotated);
  }
  state.counters["goal_us"] = 1000;
}
BENCHMARK(BM_CommandRoundTrip)->Unit(benchmark::kMicrosecond);

// The pieces: the plan alone, and the bwrap command line of the launcher
// alone (the part of the wrap that is not the service's).
void BM_Plan(benchmark::State& state) {
  static Project project;
  auto service = MakeService(project);
  if (!service) {
    state.SkipWithError("no service");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(service->PlanCommand(kRequest));
}
BENCHMARK(BM_Plan)->Unit(benchmark::kMicrosecond);

void BM_LauncherCommandLine(benchmark::State& state) {
  static Project project;
  sandbox::Config config;
  config.filesystem.allow_write = {"."};
  config.network.allowed_domains = std::vector<std::string>{"example.com"};
  sandbox::HostPaths host = sandbox::HostPaths::Current();
  host.tmpdir = project.tmp;
  const sandbox::LinuxLauncher launcher{.bwrap = "/usr/bin/bwrap", .helper = {"/bin/true"}};
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto w = sandbox::WrapCommandLinux(
        ctx, kRequest.command, project.root, sandbox::ProxyPorts{.http = 3128, .socks = 1080},
        sandbox::ProxySockets{.http = project.root + "/h.sock"}, config, host, launcher);
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_LauncherCommandLine)->Unit(benchmark::kMicrosecond);

}  // namespace
