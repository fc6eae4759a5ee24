// Session-log speed: the time to load a 100,000-message log (with its size)
// and the time to append one message, each printed beside its goal; and a
// resume of that log (the load a resumed session makes) in a fresh process
// of its own: its peak resident growth beside the log's size and its CPU
// time, each beside its goal; and the same resume as a user meets it, a
// whole `zedod -p --continue` process on that log (one Read call, then the
// answer) against the loopback fake gateway, its peak resident size beside
// the log's size.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "cli/localenv/session_store.h"
#include "conversation.h"
#include "e2e/harness.h"
#include "message/message.h"
#include "process_sample.h"
#include "smoke.h"
#include "timing.h"

namespace {

using namespace zedod;
using bench::Nth;
using Clock = std::chrono::steady_clock;

const int kMessages = zedod::bench::SmokeOr(100000, 50);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A /proc/self/status figure in KiB ("VmRSS", "VmHWM"); 0 when unreadable.
double StatusKiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtod(line.c_str() + key.size() + 1, nullptr);
    }
  }
  return 0;
}

// The resume's own process: loads session "bench" from `dir` as a resumed
// session does and prints "<peak growth KiB> <held growth KiB> <cpu s>
// <messages>" on one line.
int ResumeChild(const std::string& dir) {
  cli::localenv::SessionStore store(dir);
  const double start_kib = StatusKiB("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
  const double cpu0 = bench::ProcessCpuSeconds();
  auto loaded = store.LoadSession(base::Context::Background(), "bench");
  const double cpu = bench::ProcessCpuSeconds() - cpu0;
  const double peak_kib = std::max(StatusKiB("VmHWM"), StatusKiB("VmRSS"));
  const double held_kib = StatusKiB("VmRSS");
  if (!loaded) return 1;
  std::printf("%.0f %.0f %.6f %zu\n", peak_kib - start_kib, held_kib - start_kib, cpu,
              loaded->messages.size());
  return 0;
}

struct Resume {
  double peak_kib = 0, held_kib = 0, cpu_s = 0;
  size_t messages = 0;
};

// Runs ResumeChild in a fresh copy of this program, so that no memory this
// process freed before is reused by the load.
bool RunResume(const std::string& dir, Resume& out) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl("/proc/self/exe", "zedod_localenv_bench", "--resume", dir.c_str(), nullptr);
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  return std::sscanf(text.c_str(), "%lf %lf %lf %zu", &out.peak_kib, &out.held_kib, &out.cpu_s,
                     &out.messages) == 4;
}

// `zedod -p --continue` on a copy of the log at `log_path`, `runs` times:
// the largest peak resident size (MiB) and the least CPU. False when a run
// fails.
bool RunContinue(const std::string& log_path, int runs, double& peak_mib, double& cpu_s) {
  e2e::Harness h;
  h.WriteProjectFile("notes.txt", "alpha\nbeta\n");
  std::filesystem::create_directories(h.SessionsDir());
  const std::string path = h.SessionsDir() + "/0123456789abcdef0123456789abcdef.jsonl";
  const std::vector<std::string> env = {"HOME=" + h.home(), "PATH=/usr/bin:/bin",
                                        "ANTHROPIC_API_KEY=sk-ant-bench",
                                        "ANTHROPIC_BASE_URL=" + h.gateway().BaseUrl()};
  const std::string read_input = "{\"file_path\": \"" + h.project() + "/notes.txt\"}";
  for (int r = 0; r < runs; ++r) {
    std::error_code ec;
    std::filesystem::copy_file(log_path, path, std::filesystem::copy_options::overwrite_existing,
                               ec);
    if (ec) return false;
    h.gateway().Enqueue(fakegateway::Response::Sse(e2e::ToolUseStream("Read", read_input), 0));
    h.gateway().Enqueue(fakegateway::Response::Sse(e2e::TextStream(), 0));
    const bench::ProcessSample s =
        bench::RunProcess(zedod::bench::ZedodBinary(), {"--anthropic", "-p", "carry on", "--continue"}, env,
                          h.project(), "/dev/null", /*own_peak=*/true);
    if (s.status != 0) {
      std::fprintf(stderr, "zedod -p --continue failed with status %d\n", s.status);
      return false;
    }
    peak_mib = std::max(peak_mib, s.rss_mib);
    cpu_s = r == 0 ? s.cpu_s : std::min(cpu_s, s.cpu_s);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--resume") return ResumeChild(argv[2]);
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("zedod-bench-" + std::to_string(::getpid())))
          .string();
  cli::localenv::SessionStore store(dir);
  const auto ctx = base::Context::Background();

  const auto append_start = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    if (!store.Append(ctx, "bench", Nth(i))) {
      std::fprintf(stderr, "append failed\n");
      return 1;
    }
  }
  const double append_each = Seconds(Clock::now() - append_start) / kMessages;
  const auto size = std::filesystem::file_size(store.SessionPath("bench"));

  double best_load = 1e9, best_full = 1e9, best_raw = 1e9;
  size_t loaded = 0;
  for (int run = 0; run < zedod::bench::SmokeOr(3, 1); ++run) {
    auto start = Clock::now();
    auto messages = store.Load(ctx, "bench");
    best_load = std::min(best_load, Seconds(Clock::now() - start));
    loaded = messages ? messages->size() : 0;
    start = Clock::now();
    auto full = store.LoadFull(ctx, "bench");
    best_full = std::min(best_full, Seconds(Clock::now() - start));
    start = Clock::now();
    auto raw = store.LoadRaw(ctx, "bench", "session-title");
    best_raw = std::min(best_raw, Seconds(Clock::now() - start));
  }
  // The resume's figures: the largest growth and the least CPU of its runs.
  Resume resume;
  bool resumed = true;
  for (int run = 0; run < zedod::bench::SmokeOr(3, 1); ++run) {
    Resume r;
    resumed = resumed && RunResume(dir, r);
    resume.peak_kib = std::max(resume.peak_kib, r.peak_kib);
    resume.held_kib = std::max(resume.held_kib, r.held_kib);
    resume.cpu_s = run == 0 ? r.cpu_s : std::min(resume.cpu_s, r.cpu_s);
    resume.messages = r.messages;
  }
  double process_mib = 0, process_cpu = 0;
  const bool continued = RunContinue(store.SessionPath("bench"), zedod::bench::SmokeOr(3, 1),
                                     process_mib, process_cpu);
  std::filesystem::remove_all(dir);

  std::printf("session log: %d messages, %.1f MB (%zu loaded)\n", kMessages,
              static_cast<double>(size) / 1e6, loaded);
  std::printf("load (Load):        %.3f s    goal <= 0.3 s\n", best_load);
  std::printf("load (LoadFull):    %.3f s    goal <= 0.3 s\n", best_full);
  std::printf("  of which reading and classifying the rows (LoadRaw): %.3f s\n", best_raw);
  std::printf("append one message: %.1f us   (mean of %d appends to the growing log)\n",
              append_each * 1e6, kMessages);
  const double log_kib = static_cast<double>(size) / 1024.0;
  const double peak_x = resume.peak_kib / log_kib;
  std::printf(
      "resume of %d messages (%zu restored): peak resident growth %.1f MiB = %.2fx the log "
      "(goal <= 2.5x) %s; %.2fx held after\n",
      kMessages, resume.messages, resume.peak_kib / 1024.0, peak_x, peak_x <= 2.5 ? "ok" : "OVER",
      resume.held_kib / log_kib);
  std::printf("resume of %d messages: CPU %.3f s (goal <= 0.5 s) %s\n", kMessages, resume.cpu_s,
              resume.cpu_s <= 0.5 ? "ok" : "OVER");
  const double process_x = process_mib * 1024.0 / log_kib;
  std::printf(
      "zedod -p --continue of %d messages: peak resident %.1f MiB = %.2fx the log (goal <= 2.5x) "
      "%s; CPU %.3f s\n",
      kMessages, process_mib, process_x, process_x <= 2.5 ? "ok" : "OVER", process_cpu);
  return continued && loaded == kMessages && resumed &&
                 resume.messages == static_cast<size_t>(kMessages)
             ? 0
             : 1;
}
