// File-history snapshots over 1,000 tracked files of 10 KB each, on the real
// file system, backup store and session log: a snapshot when nothing changed
// (every file read and hashed, no backup written), one when every file
// changed (every file backed up again), and a restore of all of them. Printed
// beside their goals: 50 ms for the unchanged snapshot, 500 ms for the
// restore (every file written back whole and flushed to the disk).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "checkpoint/tracker.h"
#include "cli/localio/checkpoint_store.h"
#include "cli/localio/filesystem.h"
#include "cli/localio/session_store.h"
#include "smoke.h"

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Fill(const std::vector<std::string>& paths, char mark) {
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string content(10 * 1024, mark);
    content.replace(0, std::to_string(i).size(), std::to_string(i));
    std::ofstream(paths[i], std::ios::binary | std::ios::trunc) << content;
  }
}

double CpuMillis() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall time of `f`, and its processor time in `cpu` (the part a loaded
// machine does not inflate).
template <class F>
double Millis(F&& f, double* cpu = nullptr) {
  const double cpu_start = CpuMillis();
  auto start = Clock::now();
  if (!f()) {
    std::fprintf(stderr, "file history step failed\n");
    std::exit(1);
  }
  if (cpu != nullptr) *cpu = CpuMillis() - cpu_start;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const int kFiles = bench::SmokeOr(1000, 5);
  const int kRuns = bench::SmokeOr(9, 1);
  char tmpl[] = "/tmp/zedod-file-history-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/proj");
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) paths.push_back(dir + "/proj/f" + std::to_string(i) + ".txt");
  Fill(paths, 'a');

  checkpoint::Tracker tracker(std::make_shared<cli::localio::FS>(),
                              std::make_shared<cli::localio::CheckpointStore>(dir + "/history"),
                              std::make_shared<cli::localio::SessionStore>(dir + "/sessions"),
                              "bench");
  for (const auto& p : paths) (void)tracker.TrackWrite(p);
  int id = 0;
  auto snapshot = [&] {
    return static_cast<bool>(tracker.TakeSnapshot("m" + std::to_string(++id), "prompt"));
  };
  (void)Millis(snapshot);  // the first snapshot backs every file up once

  std::vector<double> unchanged, unchanged_cpu, changed, restored, floor;
  for (int r = 0; r < kRuns; ++r) {
    Fill(paths, static_cast<char>('b' + r % 20));
    changed.push_back(Millis(snapshot));
    double cpu = 0;
    unchanged.push_back(Millis(snapshot, &cpu));
    unchanged_cpu.push_back(cpu);
    const checkpoint::Snapshot target = tracker.Snapshots().front();
    restored.push_back(
        Millis([&] { return static_cast<bool>(tracker.RestoreToSnapshot(target)); }));
    // The same files written in place with no flush at all: what the disk
    // costs at this moment, whatever the restore does.
    floor.push_back(Millis([&] {
      Fill(paths, 'z');
      return true;
    }));
  }
  std::printf("%d tracked files of 10 KB\n", kFiles);
  std::printf("%-34s %8.2f ms  (goal <= 50 ms; processor time %.2f ms)\n",
              "snapshot, nothing changed", Median(unchanged), Median(unchanged_cpu));
  std::printf("%-34s %8.2f ms  (no goal)\n", "snapshot, every file changed", Median(changed));
  std::printf("%-34s %8.2f ms  (goal <= 500 ms; the same files written unflushed: %.2f ms)\n",
              "restore of every file", Median(restored), Median(floor));
  std::filesystem::remove_all(dir);
  return 0;
}
