// The wall time a git repository adds to `zedod -p`: the same one-answer run
// (a loopback model, no session kept) in a folder outside any repository and
// in a repository of 2,000 files with history, a change, both main branches
// and a feature branch checked out, where the system prompt's git snapshot
// is read before the first request. Printed beside its goal: the run in the
// repository takes at most 1.3 times the run outside it. Runs alternate,
// each figure a median.
//
//   scripts/build.sh bench --target zedod zedod_git_start_bench
//   build/bench/bench/zedod_git_start_bench
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "process_sample.h"
#include "smoke.h"

namespace {

using namespace zedod;
namespace fs = std::filesystem;
namespace fg = fakegateway;

constexpr double kRepositoryOverOutsideGoal = 1.3;

bool Git(const fs::path& dir, const std::string& args) {
  const std::string cmd = "git -C '" + dir.string() + "' " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A repository of 2,000 files in 20 folders with twenty commits on main, a
// master branch, a feature branch checked out (so the main branch is looked
// up), a change and an untracked file.
bool MakeRepository(const fs::path& dir) {
  fs::create_directories(dir);
  if (!Git(dir, "init -q -b main") || !Git(dir, "config user.email b@e") ||
      !Git(dir, "config user.name bench")) {
    return false;
  }
  for (int f = 0; f < 2000; ++f) {
    const fs::path folder = dir / ("d" + std::to_string(f % 20));
    fs::create_directories(folder);
    std::ofstream(folder / ("f" + std::to_string(f) + ".txt")) << "file " << f << "\n";
  }
  for (int i = 0; i < 20; ++i) {
    std::ofstream(dir / ("file" + std::to_string(i % 5) + ".txt")) << "line " << i << "\n";
    if (!Git(dir, "add -A") || !Git(dir, "commit -q -m 'commit " + std::to_string(i) + "'")) {
      return false;
    }
  }
  std::ofstream(dir / "file0.txt") << "changed\n";
  std::ofstream(dir / "new.txt") << "new\n";
  return Git(dir, "branch master") && Git(dir, "checkout -q -b feature");
}

}  // namespace

int main() {
  e2e::Harness h;
  h.gateway().SetHandler([](const fg::RecordedRequest&) {
    return fg::Response::Sse(e2e::TextStream(), 0);
  });
  const fs::path outside = fs::path(h.project()) / "plain";
  const fs::path repository = fs::path(h.project()) / "repo";
  fs::create_directories(outside);
  if (!MakeRepository(repository)) {
    std::fprintf(stderr, "could not make the repository\n");
    return 1;
  }
  const std::vector<std::string> env = {
      "HOME=" + h.home(), "PATH=/usr/bin:/bin", "ANTHROPIC_API_KEY=sk-ant-bench",
      "ANTHROPIC_BASE_URL=" + h.gateway().BaseUrl(), "ZEDOD_OTEL_DISABLED=true"};
  const std::vector<std::string> args = {"--anthropic", "-p", "hi", "--no-session-persistence"};
  const int runs = bench::SmokeOr(15, 1);
  std::vector<double> outside_ms, repository_ms;
  for (int i = -1; i < runs; ++i) {  // the first round warms the page cache
    for (const fs::path* dir : {&outside, &repository}) {
      bench::ProcessSample s = bench::RunProcess(bench::ZedodBinary(), args, env, dir->string());
      if (s.status != 0) {
        std::fprintf(stderr, "zedod -p failed with status %d in %s\n", s.status,
                     dir->c_str());
        return 1;
      }
      if (i >= 0) (dir == &outside ? outside_ms : repository_ms).push_back(s.wall_s * 1e3);
    }
  }
  const double out = bench::Median(outside_ms);
  const double in = bench::Median(repository_ms);
  const double ratio = in / out;
  std::printf(
      "zedod -p in a repository over outside: %5.2fx   goal <= %.1fx %s  "
      "(outside %.1f ms, in a repository %.1f ms, median of %d)\n",
      ratio, kRepositoryOverOutsideGoal, ratio <= kRepositoryOverOutsideGoal ? "ok" : "OVER", out,
      in, runs);
  return 0;
}
