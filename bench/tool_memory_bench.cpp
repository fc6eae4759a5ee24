// Memory of the real binary around large tool work, each `zedod -p` run
// against the loopback fake gateway with a scripted model: the resident size
// when the tool call is asked for (the start), its peak, and what is still
// resident when the model is asked again after it, read from the process
// itself:
// - a Bash command printing 100 MB: the peak beyond the same run with a
//   command printing one line (goal <= 16 MiB);
// - an Edit of a 20 MB file: the peak beyond the start (goal <= 3x the
//   file) and the resident size after it beyond the start (goal <= 10 MiB);
// - a Write of 50 MB whose input streams in 256-byte pieces, as a model
//   sends it: the CPU time up to the next model call (goal <= 3 s) and the
//   peak beyond the start (goal <= 4x the input);
// - the CPU time of an Edit of 10, 20 and 40 MB files, from the tool call's
//   request to the next model call: linear in the size (40 MB <= 2.1x
//   20 MB) and, for 20 MB, within 3x `cp` of that file twice, each run
//   started on freshly freed memory (FreshenFreeMemory).
//
//   build/bench/bench/zedod_tool_memory_bench
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.h"
#include "fixture_files.h"
#include "smoke.h"
#include "process_sample.h"

namespace {

using zedod::e2e::Harness;
using zedod::fakegateway::RecordedRequest;
using zedod::fakegateway::Response;

constexpr double kMiB = 1024.0 * 1024.0;

// A "Vm...:" figure of /proc/<pid>/status in MiB; 0 when unreadable.
double StatusMiB(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  }
  return 0;
}

struct Memory {
  double start = 0;      // resident when the tool call is asked for
  double peak = 0;       // highest resident size up to the next model call
  double after = 0;      // resident at the next model call
  double cpu = 0;        // CPU seconds up to the next model call
  double cpu_start = 0;  // CPU seconds when the tool call is asked for
};

// `text` as the inside of a JSON string.
std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// One run whose model asks for `tool` with `input`, then answers; the
// figures are read from the process as the gateway serves each request.
Memory MeasureCall(Harness& h, const std::string& tool, const std::string& input,
                   const std::vector<std::string>& args, size_t piece = 0) {
  std::atomic<int> pid{0};
  std::mutex mu;
  Memory m;
  int served = 0;
  h.gateway().SetHandler([&](const RecordedRequest&) {
    while (pid.load() == 0) usleep(1000);
    std::lock_guard lock(mu);
    if (served++ == 0) {
      m.start = StatusMiB(pid, "VmRSS");
      m.cpu_start = zedod::bench::ProcessCpuSeconds(pid);
      return Response::Sse(piece == 0 ? zedod::e2e::ToolUseStream(tool, input)
                                      : zedod::e2e::ToolUseStreamInPieces(tool, input, piece),
                           0);
    }
    m.cpu = zedod::bench::ProcessCpuSeconds(pid);
    m.peak = StatusMiB(pid, "VmHWM");
    m.after = StatusMiB(pid, "VmRSS");
    return Response::Sse(zedod::e2e::TextStream(), 0);
  });
  std::vector<std::string> all = {"-p", "go"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = h.Run({.args = all,
                  .while_running = [&](int p) { pid = p; },
                  .binary = zedod::bench::ZedodBinary(),
                  .limit = std::chrono::seconds(300)});
  if (r.status != 0 || served != 2) {
    std::fprintf(stderr, "%s run failed with status %d after %d requests: %s\n", tool.c_str(),
                 r.status, served, r.err.c_str());
    std::exit(1);
  }
  return m;
}

std::string BashInput(const std::string& command) { return "{\"command\": \"" + command + "\"}"; }

// Writes the project's big.cc of about `bytes` in source-like lines, each
// different so the file packs as real code does, flushed to the disk as a
// file at rest is (and as the edited file `cp` copies after it is), and
// returns an Edit input that changes its middle line.
std::string WriteBigSource(Harness& h, size_t bytes) {
  std::string text;
  text.reserve(bytes + 100);
  long lines = 0;
  for (long n = 0; text.size() < bytes; ++n, ++lines) {
    text += "  total_" + std::to_string(n % 997) + " += compute(item[" + std::to_string(n) +
            "], " + std::to_string(n * 7919 % 100003) + ");\n";
  }
  h.WriteProjectFile("big.cc", text);
  const int fd = ::open((h.project() + "/big.cc").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    std::fprintf(stderr, "cannot flush big.cc\n");
    std::exit(1);
  }
  ::close(fd);
  const std::string mid = "item[" + std::to_string(lines / 2) + "],";
  return "{\"file_path\": \"" + h.project() + "/big.cc\", \"old_string\": \"compute(" + mid +
         "\", \"new_string\": \"recompute(" + mid + "\"}";
}

// Memory the kernel freed a moment ago is cheap to take again. Memory that
// sat free for a few seconds may have been handed back to the host, as a
// virtual machine with free page reporting does, and the host then backs
// each page anew when it is next taken, at 1 to 2 ms per MB: a cost of the
// machine, not of the program, that falls on whichever run happens to meet
// it. So each run whose CPU is compared starts just after this takes and
// frees 256 MiB, in huge pages as the program's large buffers are.
void FreshenFreeMemory() {
  constexpr size_t kBytes = size_t{256} << 20;
  void* block =
      ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return;
  (void)::madvise(block, kBytes, MADV_HUGEPAGE);
  std::memset(block, 1, kBytes);
  ::munmap(block, kBytes);
}

// CPU seconds of `cp` run twice on the project's big.cc.
double CopyTwiceCpu(Harness& h) {
  double cpu = 0;
  for (const char* copy : {"copy1.cc", "copy2.cc"}) {
    FreshenFreeMemory();
    const auto s = zedod::bench::RunProcess("/bin/cp", {"big.cc", copy}, {}, h.project());
    if (s.status != 0) {
      std::fprintf(stderr, "cp failed with status %d\n", s.status);
      std::exit(1);
    }
    cpu += s.cpu_s;
  }
  return cpu;
}

}  // namespace

int main() {
  const int runs = zedod::bench::SmokeOr(3, 1);
  const long output_bytes = zedod::bench::SmokeOr(100'000'000L, 100'000L);
  const std::vector<std::string> bash_args = {"--permission-mode", "default", "--allowed-tools",
                                              "Bash"};
  std::vector<double> extra;
  for (int i = 0; i < runs; ++i) {
    Harness h;
    const Memory small = MeasureCall(h, "Bash", BashInput("echo one line"), bash_args);
    const Memory large = MeasureCall(
        h, "Bash",
        BashInput("yes 'a line of output, as a build or a test run prints it' | head -c " +
                  std::to_string(output_bytes)),
        bash_args);
    extra.push_back(large.peak - small.peak);
  }
  std::sort(extra.begin(), extra.end());
  const double bash_extra = extra[extra.size() / 2];
  std::printf("Bash printing %ld MB: peak %.1f MiB beyond one line's (goal <= 16 MiB) %s\n",
              output_bytes / 1'000'000, bash_extra, bash_extra <= 16 ? "ok" : "OVER");

  const size_t file_bytes = zedod::bench::SmokeOr<size_t>(20'000'000, 200'000);
  std::vector<double> peaks, afters;
  for (int i = 0; i < runs; ++i) {
    Harness h;
    const std::string input = WriteBigSource(h, file_bytes);
    const Memory m = MeasureCall(h, "Edit", input, {"--permission-mode", "acceptEdits"});
    peaks.push_back(m.peak - m.start);
    afters.push_back(m.after - m.start);
  }
  std::sort(peaks.begin(), peaks.end());
  std::sort(afters.begin(), afters.end());
  const double file_mib = static_cast<double>(file_bytes) / kMiB;
  const double peak = peaks[peaks.size() / 2], after = afters[afters.size() / 2];
  std::printf(
      "Edit of a %.0f MB file: peak %.1f MiB beyond the start = %.2fx the file (goal <= 3x) %s; "
      "after it %.1f MiB beyond the start (goal <= 10 MiB) %s\n",
      static_cast<double>(file_bytes) / 1e6, peak, peak / file_mib,
      peak <= 3 * file_mib ? "ok" : "OVER", after, after <= 10 ? "ok" : "OVER");

  // The Edit's CPU at three sizes, and `cp` twice beside the middle one.
  const std::vector<size_t> edit_sizes = {zedod::bench::SmokeOr<size_t>(10'000'000, 100'000),
                                          zedod::bench::SmokeOr<size_t>(20'000'000, 200'000),
                                          zedod::bench::SmokeOr<size_t>(40'000'000, 400'000)};
  // An Edit takes a few tens of milliseconds of CPU, which the machine's
  // other work can double now and then: the median of seven runs per size,
  // the sizes taking turns so that each meets the machine in the same states.
  const int edit_runs = zedod::bench::SmokeOr(7, 1);
  std::vector<std::vector<double>> edit_samples(edit_sizes.size());
  std::vector<double> copy_cpus;
  for (int i = 0; i < edit_runs; ++i) {
    for (size_t s = 0; s < edit_sizes.size(); ++s) {
      Harness h;
      const std::string input = WriteBigSource(h, edit_sizes[s]);
      FreshenFreeMemory();
      const Memory m = MeasureCall(h, "Edit", input, {"--permission-mode", "acceptEdits"});
      edit_samples[s].push_back(m.cpu - m.cpu_start);
      if (s == 1) copy_cpus.push_back(CopyTwiceCpu(h));
    }
  }
  std::vector<double> edit_cpus;
  for (const auto& samples : edit_samples) edit_cpus.push_back(zedod::bench::Median(samples));
  const double copy_cpu = zedod::bench::Median(copy_cpus);
  const double growth = edit_cpus[2] / edit_cpus[1];
  const double over_copy = edit_cpus[1] / copy_cpu;
  std::printf(
      "Edit CPU: %.0f MB %.3f s, %.0f MB %.3f s, %.0f MB %.3f s = %.2fx the %.0f MB one (goal <= "
      "2.1x) %s\n",
      static_cast<double>(edit_sizes[0]) / 1e6, edit_cpus[0],
      static_cast<double>(edit_sizes[1]) / 1e6, edit_cpus[1],
      static_cast<double>(edit_sizes[2]) / 1e6, edit_cpus[2], growth,
      static_cast<double>(edit_sizes[1]) / 1e6, growth <= 2.1 ? "ok" : "OVER");
  std::printf("Edit of %.0f MB: %.3f s CPU = %.2fx cp of the file twice (%.3f s) (goal <= 3x) %s\n",
              static_cast<double>(edit_sizes[1]) / 1e6, edit_cpus[1], over_copy, copy_cpu,
              over_copy <= 3 ? "ok" : "OVER");

  // Lines of text, each different, escaped into the input as a model sends
  // them.
  const size_t write_bytes = zedod::bench::SmokeOr<size_t>(50'000'000, 200'000);
  constexpr size_t kPiece = 256;
  std::vector<double> cpus, write_peaks;
  for (int i = 0; i < runs; ++i) {
    Harness h;
    std::string content = zedod::bench::ReportLines(write_bytes);
    const std::string input = "{\"file_path\": \"" + h.project() + "/big.txt\", \"content\": \"" +
                              Escaped(content) + "\"}";
    content = {};
    const Memory m = MeasureCall(h, "Write", input, {"--permission-mode", "acceptEdits"}, kPiece);
    cpus.push_back(m.cpu);
    write_peaks.push_back(m.peak - m.start);
  }
  std::sort(cpus.begin(), cpus.end());
  std::sort(write_peaks.begin(), write_peaks.end());
  const double write_mib = static_cast<double>(write_bytes) / kMiB;
  const double cpu = cpus[cpus.size() / 2], write_peak = write_peaks[write_peaks.size() / 2];
  std::printf(
      "Write of %.0f MB in %zu-byte pieces: %.2f s CPU (goal <= 3 s) %s; peak %.1f MiB beyond the "
      "start = %.2fx the input (goal <= 4x) %s\n",
      static_cast<double>(write_bytes) / 1e6, kPiece, cpu, cpu <= 3 ? "ok" : "OVER", write_peak,
      write_peak / write_mib, write_peak <= 4 * write_mib ? "ok" : "OVER");
  return 0;
}
