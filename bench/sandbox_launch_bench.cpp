// The cost of a sandboxed command on Linux, each figure the median of many
// runs of `true` through the sandbox manager (wrap, then run) over bwrap
// alone running the same `bash -c true`, the two run in turns:
//   - the file-system sandbox, over `bwrap --ro-bind / /` (goal: at most 3 ms);
//   - with network limits (proxies, loopback relay, unix-socket filter), over
//     bwrap with `--unshare-net` (goal: at most 5 ms);
//   each split as below into planning and clean-up, start and end;
//   - in a project of 30,000 files with 120 `.env` files (a `node_modules`
//     tree whose packages ship them) after its first command, over the same
//     in an empty project (goal: at most 5 ms extra); the first command's
//     time is printed beside it. That extra is split into walking and
//     planning (wrap and clean-up without running), starting (the mounts, up
//     to the command's first word) and ending (the command's last word to the
//     end of the wait, which takes down the sandbox's mounts); the same tree
//     with 300 `.env` files and with only 3 shows what each hidden file
//     costs apart from what the tree costs;
//   - with zedod's own folder in the home holding 30,000 files (sessions and
//     plugins; the program's secrets are looked for there at any depth), over
//     an empty home (goal: at most 5 ms extra, as for the project).
// The exec helper is the real zedod-sandbox-exec program.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/manager.h"
#include "sandbox/validate.h"
#include "smoke.h"
#include "testkit/paths/paths.h"

namespace {

using namespace zedod::sandbox;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Starts `w`, its output to `actions` when given; exits on failure.
pid_t Start(const WrappedCommand& w, const posix_spawn_file_actions_t* actions) {
  std::vector<char*> argv = {const_cast<char*>(w.program.c_str())};
  for (const std::string& a : w.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : w.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, w.program.c_str(), actions, nullptr, argv.data(), envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", w.program.c_str());
    std::exit(1);
  }
  return pid;
}

void RunToEnd(const WrappedCommand& w) {
  const pid_t pid = Start(w, nullptr);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "run failed: %s (status %d)\n", w.program.c_str(), status);
    std::exit(1);
  }
}

// The wall clock in seconds, as bash's EPOCHREALTIME gives it.
double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Where one command's time goes, in ms: wrap and clean-up, start (spawn to
// the command's first word) and end (the command's last word to the end of
// the wait).
using Phases = std::array<double, 3>;

// Runs `w`, whose command prints $EPOCHREALTIME, and splits its time.
Phases RunPhased(const WrappedCommand& w) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const double spawned = Now();
  const pid_t pid = Start(w, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double waited = Now();
  const double said = std::strtod(text.c_str(), nullptr);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || said < spawned || said > waited) {
    std::fprintf(stderr, "phased run failed: status %d, said %s\n", status, text.c_str());
    std::exit(1);
  }
  return {0, (said - spawned) * 1000, (waited - said) * 1000};
}

Phases SandboxedPhases(Manager& m) {
  const auto ctx = zedod::base::Context::Background();
  const auto start = Clock::now();
  auto w = m.Wrap(ctx, "echo $EPOCHREALTIME");
  if (!w) {
    std::fprintf(stderr, "wrap: %s\n", w.error().What().c_str());
    std::exit(1);
  }
  double plan = Ms(Clock::now() - start);
  Phases p = RunPhased(w->command);
  const auto cleanup = Clock::now();
  (void)m.CleanupAfterCommand(ctx, w->mark);
  p[0] = plan + Ms(Clock::now() - cleanup);
  return p;
}

// The medians of what each phase of a command in `with` takes over the same
// in `without`, the two run in turns.
Phases MedianSplit(int runs, const std::function<Phases()>& without,
                   const std::function<Phases()>& with) {
  std::array<std::vector<double>, 3> added;
  for (int i = 0; i < runs; ++i) {
    const Phases a = without();
    const Phases b = with();
    for (size_t k = 0; k < 3; ++k) added[k].push_back(b[k] - a[k]);
  }
  Phases out{};
  for (size_t k = 0; k < 3; ++k) {
    std::sort(added[k].begin(), added[k].end());
    out[k] = added[k][added[k].size() / 2];
  }
  return out;
}
Phases MedianSplit(int runs, Manager& without, Manager& with) {
  return MedianSplit(
      runs, [&] { return SandboxedPhases(without); }, [&] { return SandboxedPhases(with); });
}

// The median of what `with` takes over `without`, the two run in turns, so
// that a change of the machine's load weighs on both alike; the medians of
// each alone go to `alone` and `together`.
double MedianAdded(int runs, const std::function<void()>& without,
                   const std::function<void()>& with, double* alone = nullptr,
                   double* together = nullptr) {
  std::vector<double> added, a, b;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    without();
    const double base = Ms(Clock::now() - start);
    start = Clock::now();
    with();
    const double more = Ms(Clock::now() - start);
    added.push_back(more - base);
    a.push_back(base);
    b.push_back(more);
  }
  const auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  if (alone) *alone = median(a);
  if (together) *together = median(b);
  return median(added);
}

// A manager for `project`, helper and temporary folders under `scratch`, the
// home folder `home` (by default one that holds nothing).
std::unique_ptr<Manager> StartManager(const std::string& scratch, const std::string& project,
                                      const Config& config, std::string home = {}) {
  ManagerOptions o;
  o.host.tmpdir = scratch + "/tmp";
  o.host.home = home.empty() ? scratch + "/home" : std::move(home);
  o.helper = {zedod::testkit::ProgramDir() + "/zedod-sandbox-exec"};
  fs::create_directories(o.host.tmpdir);
  fs::create_directories(o.host.home);
  auto m = std::make_unique<Manager>(o);
  if (auto st = m->Initialize(zedod::base::Context::Background(), config, project, nullptr); !st) {
    std::fprintf(stderr, "initialize: %s\n", st.error().What().c_str());
    std::exit(1);
  }
  return m;
}

// Wraps and runs `true` once; only wraps it (and cleans up) without `run`.
void SandboxedTrue(Manager& m, bool run = true) {
  const auto ctx = zedod::base::Context::Background();
  auto w = m.Wrap(ctx, "true");
  if (!w) {
    std::fprintf(stderr, "wrap: %s\n", w.error().What().c_str());
    std::exit(1);
  }
  if (run) RunToEnd(w->command);
  (void)m.CleanupAfterCommand(ctx, w->mark);
}

// `files` files in folders of ten, three levels deep, a .env in every
// `env_every`th folder; returns how many .env files it made.
int MakeTree(const std::string& root, int files, int env_every) {
  int envs = 0;
  for (int i = 0; i < files; ++i) {
    const int folder = i / 10;
    const std::string dir =
        root + "/node_modules/m" + std::to_string(folder / 100) + "/p" + std::to_string(folder);
    if (i % 10 == 0) {
      fs::create_directories(dir);
      if (folder % env_every == 0) {
        std::ofstream(dir + "/.env") << "SECRET\n";
        ++envs;
      }
    }
    const std::string file = dir + "/f" + std::to_string(i) + ".js";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  }
  return envs;
}

// The first line of /proc/loadavg: the figures above mean little on a busy
// machine.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line + "\n";
}

}  // namespace

int main() {
  const char* path = std::getenv("PATH");
  const DependencyCheck check = CheckDependencies(path ? path : "/usr/bin:/bin", "");
  if (!check.errors.empty()) {
    std::printf("sandbox launch: skipped, bwrap cannot run here: %s\n", check.errors[0].c_str());
    return 0;
  }
  const int runs = zedod::bench::SmokeOr(200, 2);
  std::string tmpl = (fs::temp_directory_path() / "sbx-launch-XXXXXX").string();
  const std::string scratch = fs::canonical(::mkdtemp(tmpl.data())).string();
  // A folder of each manager's own, as each process has one manager: a
  // manager removes the placeholders it left a moment after its last
  // command, when another manager's command in that folder may use them.
  const std::string empty = scratch + "/empty", empty_net = scratch + "/empty-net",
                    large = scratch + "/large", dense = scratch + "/dense",
                    sparse = scratch + "/sparse", big_home_project = scratch + "/big-home-project",
                    big_home = scratch + "/big-home";
  for (const std::string& d : {empty, empty_net, large, dense, sparse, big_home_project}) {
    fs::create_directories(d);
  }
  const std::string bwrap = FindBwrap(path ? path : "", "");
  const WrappedCommand alone{
      .program = bwrap,
      .args = {"--die-with-parent", "--new-session", "--unshare-pid", "--ro-bind", "/", "/",
               "--dev", "/dev", "--proc", "/proc", "--", "/bin/bash", "-c", "true"}};
  WrappedCommand alone_net = alone;
  alone_net.args.insert(alone_net.args.begin() + 3, "--unshare-net");
  // The same, printing when the command starts, to split the sandbox's cost.
  WrappedCommand alone_said = alone, alone_net_said = alone_net;
  alone_said.args.back() = alone_net_said.args.back() = "echo $EPOCHREALTIME";

  Config files_only;
  files_only.filesystem.allow_write = {"."};
  Config limited = files_only;
  limited.network.allowed_domains = std::vector<std::string>{"example.com"};
  auto fs_manager = StartManager(scratch, empty, files_only);
  auto net_manager = StartManager(scratch, empty_net, limited);

  const int files = zedod::bench::SmokeOr(30000, 300);
  const int envs = MakeTree(large, files, 25);
  const int dense_envs = MakeTree(dense, files, 10);
  const int few_envs = MakeTree(sparse, files, zedod::bench::SmokeOr(1000, 10));
  (void)MakeTree(big_home + "/.zedod/plugins", files, 1000);
  // Folders changed in the last two seconds are listed again by every
  // command (their timestamps cannot yet prove a later change).
  if (!zedod::bench::SmokeMode()) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto large_manager = StartManager(scratch, large, files_only);
  auto dense_manager = StartManager(scratch, dense, files_only);
  auto sparse_manager = StartManager(scratch, sparse, files_only);
  auto big_home_manager = StartManager(scratch, big_home_project, files_only, big_home);

  double base = 0, base_net = 0;
  const double fs_added = MedianAdded(
      runs, [&] { RunToEnd(alone); }, [&] { SandboxedTrue(*fs_manager); }, &base);
  const double net_added = MedianAdded(
      runs, [&] { RunToEnd(alone_net); }, [&] { SandboxedTrue(*net_manager); }, &base_net);
  const Phases fs_split = MedianSplit(
      runs, [&] { return RunPhased(alone_said); }, [&] { return SandboxedPhases(*fs_manager); });
  const Phases net_split = MedianSplit(
      runs, [&] { return RunPhased(alone_net_said); },
      [&] { return SandboxedPhases(*net_manager); });
  const auto first_start = Clock::now();
  SandboxedTrue(*large_manager);
  const double first = Ms(Clock::now() - first_start);
  const double large_added = MedianAdded(
      runs, [&] { SandboxedTrue(*fs_manager); }, [&] { SandboxedTrue(*large_manager); });
  const Phases split = MedianSplit(runs, *fs_manager, *large_manager);
  SandboxedTrue(*dense_manager);
  const double dense_added = MedianAdded(
      runs, [&] { SandboxedTrue(*fs_manager); }, [&] { SandboxedTrue(*dense_manager); });
  const Phases dense_split = MedianSplit(runs, *fs_manager, *dense_manager);
  SandboxedTrue(*sparse_manager);
  const double sparse_added = MedianAdded(
      runs, [&] { SandboxedTrue(*fs_manager); }, [&] { SandboxedTrue(*sparse_manager); });
  const Phases sparse_split = MedianSplit(runs, *fs_manager, *sparse_manager);
  SandboxedTrue(*big_home_manager);
  const double home_added = MedianAdded(
      runs, [&] { SandboxedTrue(*fs_manager); }, [&] { SandboxedTrue(*big_home_manager); });
  double wrap_empty = 0;
  const double plan_added = MedianAdded(
      runs, [&] { SandboxedTrue(*fs_manager, false); },
      [&] { SandboxedTrue(*large_manager, false); }, &wrap_empty);

  std::printf("bwrap alone, bash -c true:                  %6.2f ms (median of %d)\n", base, runs);
  std::printf("bwrap --unshare-net alone:                  %6.2f ms\n", base_net);
  const auto print_split = [](const Phases& p) {
    std::printf(
        "  split: walk and plan %.2f ms, start and mounts %.2f ms, exit and teardown "
        "%.2f ms\n",
        p[0], p[1], p[2]);
  };
  std::printf("file-system sandbox, added over bwrap:      %6.2f ms   goal <= 3 ms\n", fs_added);
  print_split(fs_split);
  std::printf("network limits, added over --unshare-net:   %6.2f ms   goal <= 5 ms\n", net_added);
  print_split(net_split);
  std::printf("%d-file tree, first command:             %7.2f ms\n", files, first);
  std::printf("%d-file tree, later commands, extra:     %7.2f ms   goal <= 5 ms\n", files,
              large_added);
  std::printf("  of which planning (wrap without running): %6.2f ms (empty project %.2f ms)\n",
              plan_added, wrap_empty);
  std::printf("  (%d hidden .env files)\n", envs);
  print_split(split);
  std::printf("same tree, %d .env files, extra:          %6.2f ms (%.1f us a hidden file)\n",
              dense_envs, dense_added,
              (dense_added - sparse_added) * 1000 / (dense_envs - few_envs));
  print_split(dense_split);
  std::printf("same tree, %d .env files, extra:            %6.2f ms\n", few_envs, sparse_added);
  print_split(sparse_split);
  std::printf("%d files in zedod's home folder, extra:   %7.2f ms   goal <= 5 ms\n", files,
              home_added);
  std::printf("load average: %s", LoadAverage().c_str());
  fs_manager.reset();
  net_manager.reset();
  large_manager.reset();
  dense_manager.reset();
  sparse_manager.reset();
  big_home_manager.reset();
  fs::remove_all(scratch);
  return 0;
}
