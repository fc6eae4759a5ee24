// Bash tool and background-run speed, printed beside their goals: what one
// Bash tool call costs on top of running `bash -c true` directly (spawn and
// wait, nothing else), and how fast a background command's output reaches its
// task file through the launcher and the task store.
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/localenv/background_launcher.h"
#include "cli/localenv/process.h"
#include "cli/localenv/shell.h"
#include "cli/localenv/task_store.h"
#include "tool/coretool/bash_tool.h"
#include "smoke.h"
#include "timing.h"

// Works in stages inside one process. A loop alternates a bare spawn with a Bash tool call and
// keeps wall and CPU time for each, then a background run writes its output through the launcher
// into a store that main shares with it. Two more timings split that path into reading and
// appending. The report is printed only after every stage has passed its checks; a failed check
// returns 1 first.
extern char** environ;

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;

const int kCalls = zedod::bench::SmokeOr(200, 2);
// The explicit size_t keeps the whole product in that type: 64 * 1024 * 1024 is 67,108,864 bytes,
// and the smoke size is 1 MiB.
const size_t kOutputBytes = zedod::bench::SmokeOr<size_t>(64, 1) * 1024 * 1024;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// `bash -c true` spawned and waited for, nothing more.
bool RunBashTrueDirectly() {
  // The spawn call takes pointers to non-const char, which string literals do not convert to,
  // hence the writable arrays. The null pointer ends the list.
  char arg0[] = "bash", arg1[] = "-c", arg2[] = "true";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = 0;
  // Looks bash up in PATH and hands on this process's environment. The call returns an error
  // number rather than -1, so anything but zero is a failure.
  if (::posix_spawnp(&pid, "bash", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  // The status is read only once waitpid has returned this very pid. The wait also reaps the
  // child, so the loop leaves no zombies.
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Sorts its own copy, so the caller's samples keep their order. For an even count it takes the
// upper middle value: with 200 samples, index 100. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const base::Context ctx = base::Context::Background();
  tool::coretool::BashTool bash(std::make_shared<cli::localenv::Shell>());

  // The two are timed in turns, so a busy machine slows both alike.
  std::vector<double> direct_times, tool_times;
  // Sums over all calls, divided by kCalls when printed, while the wall times are kept one by one
  // for a median.
  double direct_cpu = 0, tool_cpu = 0;
  for (int i = 0; i < kCalls; ++i) {
    auto start = Clock::now();
    double cpu = zedod::bench::ProcessCpuSeconds();
    if (!RunBashTrueDirectly()) return 1;
    direct_cpu += zedod::bench::ProcessCpuSeconds() - cpu;
    direct_times.push_back(Seconds(Clock::now() - start));
    start = Clock::now();
    cpu = zedod::bench::ProcessCpuSeconds();
    auto run = bash.Execute(ctx, R"({"command":"true"})");
    // A result carrying metadata ends the run as well as a failed call, so only plain successes
    // enter the samples.
    if (!run || !run->metadata.empty()) return 1;
    tool_cpu += zedod::bench::ProcessCpuSeconds() - cpu;
    tool_times.push_back(Seconds(Clock::now() - start));
  }
  const double direct = Median(direct_times);
  const double tool_call = Median(tool_times);

  // The process id in the name keeps two runs at the same time out of each other's store.
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("zedod-bash-bench-" + std::to_string(::getpid())))
          .string();
  auto store = std::make_shared<cli::localenv::TaskStore>(dir);
  auto task =
      store->Create({.kind = "background_shell", .subject = "bench", .status = "in_progress"});
  if (!task) return 1;
  double rate = 0;
  {
    // The inner scope ends the launcher's life before the reference timings below start.
    cli::localenv::BackgroundLauncher launcher(std::make_shared<cli::localenv::Shell>(), store);
    const auto start = Clock::now();
    auto launched = launcher.Launch(
        ctx, {.task_id = task->id,
              .kind = "background_shell",
              .shell = env::BackgroundShellSpec{
                  .command = "head -c " + std::to_string(kOutputBytes) + " /dev/zero",
                  .timeout = std::chrono::minutes(2)}});
    if (!launched) return 1;
    while (launcher.LiveRuns() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Completion is polled with 1 ms sleeps, so the figure can be slightly long. At the goal rate
    // 64 MiB takes about 640 ms, which makes that error small.
    const double took = Seconds(Clock::now() - start);
    std::error_code ec;
    const auto size = std::filesystem::file_size(store->OutputPath(task->id), ec);
    // The rate below divides the planned size, not the measured one, so it holds only if the file
    // has exactly that many bytes.
    if (ec || size != kOutputBytes) {
      std::fprintf(stderr, "output file holds %ju bytes\n", static_cast<uintmax_t>(size));
      return 1;
    }
    // For example, 64 MiB in 0.32 s gives 200.
    rate = static_cast<double>(kOutputBytes) / (1024.0 * 1024.0) / took;
  }
  // Where the time goes: the shell's reading alone, and the store's appends alone.
  const std::string command = "head -c " + std::to_string(kOutputBytes) + " /dev/zero";
  cli::localenv::Shell shell;
  auto start = Clock::now();
  size_t streamed = 0;
  // Runs the same command without launcher or store. The callback only adds up chunk lengths, so
  // no file writing is counted.
  auto read = shell.ExecuteStreaming(ctx, command, std::chrono::minutes(2),
                                     [&](std::string_view chunk) { streamed += chunk.size(); });
  const double shell_rate =
      static_cast<double>(streamed) / (1024.0 * 1024.0) / Seconds(Clock::now() - start);
  if (!read || streamed != kOutputBytes) return 1;
  auto sink =
      store->Create({.kind = "background_shell", .subject = "sink", .status = "in_progress"});
  if (!sink) return 1;
  // Uses the pipe read size as the append size, and zero bytes like those of /dev/zero.
  const std::string chunk(cli::localenv::kPipeReadChunk, '\0');
  start = Clock::now();
  for (size_t done = 0; done < kOutputBytes; done += chunk.size()) {
    if (!store->AppendOutput(sink->id, chunk)) return 1;
  }
  const double append_rate =
      static_cast<double>(kOutputBytes) / (1024.0 * 1024.0) / Seconds(Clock::now() - start);
  std::filesystem::remove_all(dir);

  std::printf("Bash tool (median of %d calls each, timed in turns)\n", kCalls);
  std::printf("bash -c true directly:  %.2f ms\n", direct * 1e3);
  std::printf("Bash tool call:         %.2f ms\n", tool_call * 1e3);
  // A difference of two medians, not a median of differences: 2.50 ms against 1.80 ms prints 0.70
  // ms.
  std::printf("overhead per call:      %.2f ms   goal <= 1.00 ms\n", (tool_call - direct) * 1e3);
  std::printf("  CPU time in this process per call: directly %.3f ms, Bash tool %.3f ms\n",
              direct_cpu / kCalls * 1e3, tool_cpu / kCalls * 1e3);
  std::printf("background output to its task file: %.0f MB/s   goal >= 100 MB/s (%zu MiB)\n", rate,
              kOutputBytes / (1024 * 1024));
  std::printf(
      "  for reference: the shell reading alone %.0f MB/s, the store's %zu KiB appends "
      "alone %.0f MB/s\n",
      shell_rate, cli::localenv::kPipeReadChunk / 1024, append_rate);
  return 0;
}
