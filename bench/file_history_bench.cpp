// File-history snapshots over 1,000 and 2,000 tracked files of 10 KB each, on
// the real file system, backup store and session log: a snapshot when
// nothing changed (every file read and hashed, no backup written), one when
// every file changed (every file backed up again), and a restore of all of
// them. Printed beside their goals: 50 ms for the unchanged snapshot of
// 1,000 files; the changed snapshot and the restore growing linearly (2,000
// files within 2.2 times 1,000); the restore of 1,000 files within 1.5 times
// the same files written in place with the same flushes (each file flushed,
// then its folder once). The two sizes are measured in turns, round by
// round, so that a disk busier at one moment does not favour either.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "checkpoint/tracker.h"
#include "cli/localenv/checkpoint_store.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/session_store.h"
#include "smoke.h"

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Content(size_t i, char mark) {
  std::string content(10 * 1024, mark);
  content.replace(0, std::to_string(i).size(), std::to_string(i));
  return content;
}

void Fill(const std::vector<std::string>& paths, char mark) {
  for (size_t i = 0; i < paths.size(); ++i) {
    std::ofstream(paths[i], std::ios::binary | std::ios::trunc) << Content(i, mark);
  }
}

// The restore's floor: every file written in place and flushed, then the
// folder flushed once, as a restore flushes them.
bool FillFlushed(const std::vector<std::string>& paths, const std::string& dir, char mark) {
  for (size_t i = 0; i < paths.size(); ++i) {
    const int fd = ::open(paths[i].c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string content = Content(i, mark);
    const bool ok = ::write(fd, content.data(), content.size()) ==
                        static_cast<ssize_t>(content.size()) &&
                    ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) return false;
  }
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  ::fsync(dfd);
  ::close(dfd);
  return true;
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

struct Figures {
  double unchanged = 0, unchanged_cpu = 0, changed = 0, restored = 0, floor = 0;
};

// `files` tracked files in a fresh folder, each backed up once, and the
// figures of its rounds so far.
class Bench {
 public:
  explicit Bench(int files) {
    char tmpl[] = "/tmp/zedod-file-history-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::exit(1);
    dir_ = tmpl;
    proj_ = dir_ + "/proj";
    std::filesystem::create_directories(proj_);
    for (int i = 0; i < files; ++i) paths_.push_back(proj_ + "/f" + std::to_string(i) + ".txt");
    Fill(paths_, 'a');
    tracker_ = std::make_unique<checkpoint::Tracker>(
        std::make_shared<cli::localenv::FS>(),
        std::make_shared<cli::localenv::CheckpointStore>(dir_ + "/history"),
        std::make_shared<cli::localenv::SessionStore>(dir_ + "/sessions"), "bench");
    for (const auto& p : paths_) (void)tracker_->TrackWrite(p);
    (void)Millis([&] { return Snapshot(); });  // the first snapshot backs every file up once
  }
  ~Bench() {
    tracker_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Round() {
    Fill(paths_, static_cast<char>('b' + round_++ % 20));
    changed_.push_back(Millis([&] { return Snapshot(); }));
    double cpu = 0;
    unchanged_.push_back(Millis([&] { return Snapshot(); }, &cpu));
    unchanged_cpu_.push_back(cpu);
    const checkpoint::Snapshot target = tracker_->Snapshots().front();
    restored_.push_back(
        Millis([&] { return static_cast<bool>(tracker_->RestoreToSnapshot(target)); }));
    floor_.push_back(Millis([&] { return FillFlushed(paths_, proj_, 'z'); }));
  }

  // Medians over the rounds.
  Figures Medians() const {
    return {Median(unchanged_), Median(unchanged_cpu_), Median(changed_), Median(restored_),
            Median(floor_)};
  }

 private:
  bool Snapshot() {
    return static_cast<bool>(tracker_->TakeSnapshot("m" + std::to_string(++id_), "prompt"));
  }

  std::string dir_, proj_;
  std::vector<std::string> paths_;
  std::unique_ptr<checkpoint::Tracker> tracker_;
  int id_ = 0, round_ = 0;
  std::vector<double> unchanged_, unchanged_cpu_, changed_, restored_, floor_;
};

const char* Verdict(bool met) { return met ? "met" : "NOT MET"; }

}  // namespace

int main() {
  const int kFiles = bench::SmokeOr(1000, 5);
  const int kRuns = bench::SmokeOr(7, 1);
  // The two sizes take turns, so that both meet the disk in the same state.
  Bench small(kFiles), large(2 * kFiles);
  for (int r = 0; r < kRuns; ++r) {
    small.Round();
    large.Round();
  }
  const Figures one = small.Medians(), two = large.Medians();
  std::printf("%d and %d tracked files of 10 KB\n", kFiles, 2 * kFiles);
  std::printf("%-40s %8.2f ms  (goal <= 50 ms; processor time %.2f ms)\n",
              "snapshot, nothing changed", one.unchanged, one.unchanged_cpu);
  const double changed_ratio = two.changed / one.changed;
  std::printf("%-40s %8.2f ms, %d files %.2f ms = %.2fx  (goal <= 2.2x: %s)\n",
              "snapshot, every file changed", one.changed, 2 * kFiles, two.changed,
              changed_ratio, Verdict(changed_ratio <= 2.2));
  const double restore_ratio = two.restored / one.restored;
  std::printf("%-40s %8.2f ms, %d files %.2f ms = %.2fx  (goal <= 2.2x: %s)\n",
              "restore of every file", one.restored, 2 * kFiles, two.restored, restore_ratio,
              Verdict(restore_ratio <= 2.2));
  const double floor_ratio = one.restored / one.floor;
  std::printf("%-40s %8.2f ms; the restore takes %.2fx  (goal <= 1.5x: %s)\n",
              "the same written in place and flushed", one.floor, floor_ratio,
              Verdict(floor_ratio <= 1.5));
  return 0;
}
