// Bash tool and background-run speed, printed beside their goals: what one
// Bash tool call costs on top of running `bash -c true` directly (spawn and
// wait, nothing else), and how fast a background command's output reaches its
// task file through the launcher and the task store.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "cli/localio/background_launcher.h"
#include "cli/localio/shell.h"
#include "cli/localio/task_store.h"
#include "tool/coretool/bash_tool.h"

extern char** environ;

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 200;
constexpr size_t kOutputBytes = 64 * 1024 * 1024;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// `bash -c true` spawned and waited for, nothing more.
bool RunBashTrueDirectly() {
  char arg0[] = "bash", arg1[] = "-c", arg2[] = "true";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "bash", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The mean of the best half of `runs` timings of `call`, in seconds: the
// slower half is mostly other work on a shared machine.
template <class F>
double MeanOfBestHalf(int runs, F&& call) {
  std::vector<double> times;
  times.reserve(static_cast<size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!call()) return -1;
    times.push_back(Seconds(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (size_t i = 0; i < times.size() / 2; ++i) sum += times[i];
  return sum / static_cast<double>(times.size() / 2);
}

}  // namespace

int main() {
  const base::Context ctx = base::Context::Background();
  tool::coretool::BashTool bash(std::make_shared<cli::localio::Shell>());

  const double direct = MeanOfBestHalf(kCalls, RunBashTrueDirectly);
  const double tool_call = MeanOfBestHalf(kCalls, [&] {
    auto run = bash.Execute(ctx, R"({"command":"true"})");
    return run.has_value() && run->metadata.empty();
  });
  if (direct < 0 || tool_call < 0) {
    std::fprintf(stderr, "a call failed\n");
    return 1;
  }

  const std::string dir =
      (std::filesystem::temp_directory_path() / ("zedod-bash-bench-" + std::to_string(::getpid())))
          .string();
  auto store = std::make_shared<cli::localio::TaskStore>(dir);
  auto task =
      store->Create({.kind = "background_shell", .subject = "bench", .status = "in_progress"});
  if (!task) return 1;
  double rate = 0;
  {
    cli::localio::BackgroundLauncher launcher(std::make_shared<cli::localio::Shell>(), store);
    const auto start = Clock::now();
    auto launched = launcher.Launch(
        ctx, {.task_id = task->id,
              .kind = "background_shell",
              .shell = aio::BackgroundShellSpec{
                  .command = "head -c " + std::to_string(kOutputBytes) + " /dev/zero",
                  .timeout = std::chrono::minutes(2)}});
    if (!launched) return 1;
    while (launcher.LiveRuns() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double took = Seconds(Clock::now() - start);
    std::error_code ec;
    const auto size = std::filesystem::file_size(store->OutputPath(task->id), ec);
    if (ec || size != kOutputBytes) {
      std::fprintf(stderr, "output file holds %ju bytes\n", static_cast<uintmax_t>(size));
      return 1;
    }
    rate = static_cast<double>(kOutputBytes) / (1024.0 * 1024.0) / took;
  }
  std::filesystem::remove_all(dir);

  std::printf("Bash tool (mean of the best half of %d calls)\n", kCalls);
  std::printf("bash -c true directly:  %.2f ms\n", direct * 1e3);
  std::printf("Bash tool call:         %.2f ms\n", tool_call * 1e3);
  std::printf("overhead per call:      %.2f ms   goal <= 1.00 ms\n", (tool_call - direct) * 1e3);
  std::printf("background output to its task file: %.0f MB/s   goal >= 100 MB/s (%zu MiB)\n", rate,
              kOutputBytes / (1024 * 1024));
  return 0;
}
