// File-search speed: on a generated tree of 50,000 files, Grep in each output
// mode and Glob "**/*.ts" through the tools, each beside the ripgrep command
// the search runs, started directly with its output read and discarded. The
// goal is the tool within 1.2x of ripgrep. Best of several runs each.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "env/file_system.h"
#include "base/context.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/process.h"
#include "cli/localenv/ripgrep.h"
#include "cli/localenv/search.h"
#include "tool/coretool/glob_tool.h"
#include "tool/coretool/grep_tool.h"
#include "smoke.h"

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;

const int kFiles = zedod::bench::SmokeOr(50000, 200);
const int kRuns = zedod::bench::SmokeOr(9, 1);

// 50,000 source-like files in 2,500 folders two levels deep, a quarter of
// them ".ts"; one file in twenty holds "needle" on a few lines; each file's
// lines end with its own number.
void MakeTree(const std::string& root) {
  const char* exts[] = {".ts", ".js", ".md", ".go"};
  std::string body;
  for (int i = 0; i < kFiles; ++i) {
    const std::string dir =
        root + "/pkg" + std::to_string(i % 50) + "/mod" + std::to_string(i % 2500);
    if (i < 2500) std::filesystem::create_directories(dir);
    body.clear();
    for (int line = 0; line < 20; ++line) {
      body += "export function item" + std::to_string(line) + "(value: number) { return value * " +
              std::to_string(i) + "; }\n";
      if (i % 20 == 0 && line % 7 == 3) body += "  // needle found here\n";
    }
    const std::string path = dir + "/file" + std::to_string(i) + exts[i % 4];
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
      std::perror(path.c_str());
      std::exit(1);
    }
    ::close(fd);
  }
}

// ripgrep started directly in `folder` with its output drained.
size_t RunRgDirectly(const std::vector<std::string>& args, const std::string& folder) {
  auto child =
      cli::localenv::Spawn({.program = cli::localenv::FindRg(), .args = args, .dir = folder});
  if (!child) {
    std::fprintf(stderr, "rg: %s\n", child.error().What().c_str());
    std::exit(1);
  }
  size_t bytes = 0;
  std::string chunk;
  ::fcntl(child->stdout_fd.get(), F_SETFL, 0);  // block: nothing else to watch
  ::fcntl(child->stderr_fd.get(), F_SETFL, 0);
  while (cli::localenv::ReadReady(child->stdout_fd.get(), 1 << 16, chunk)) {
    bytes += chunk.size();
    chunk.clear();
  }
  while (cli::localenv::ReadReady(child->stderr_fd.get(), 1 << 16, chunk)) chunk.clear();
  (void)cli::localenv::Reap(child->pid);
  return bytes;
}

// The best of several runs of each, taken in turns so that a busy machine
// weighs on both alike: {tool, rg}.
std::pair<double, double> BestOfEach(const std::function<void()>& tool,
                                     const std::function<void()>& rg) {
  auto time = [](const std::function<void()>& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  double best_tool = 1e9, best_rg = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    best_rg = std::min(best_rg, time(rg));
    best_tool = std::min(best_tool, time(tool));
  }
  return {best_tool, best_rg};
}

void Report(const std::string& name, double tool, double rg) {
  std::printf("%-28s tool %7.1f ms   rg %7.1f ms   ratio %.2fx   goal <= 1.20x\n", name.c_str(),
              tool * 1e3, rg * 1e3, tool / rg);
}

}  // namespace

// With a folder argument the tree is made there once and kept for later runs.
int main(int argc, char** argv) {
  if (!cli::localenv::RgAvailable()) {
    std::fprintf(stderr, "ripgrep is not installed\n");
    return 1;
  }
  const bool keep = argc > 1;
  const std::string root = keep ? std::string(argv[1])
                                : (std::filesystem::temp_directory_path() /
                                   ("zedod-search-bench-" + std::to_string(::getpid())))
                                      .string();
  if (!keep || !std::filesystem::exists(root + "/pkg0")) MakeTree(root);
  auto fs = std::make_shared<cli::localenv::FS>();
  tool::coretool::GrepTool grep(fs, root);
  tool::coretool::GlobTool glob(fs, root);
  const auto ctx = base::Context::Background();
  std::printf("tree: %d files under %s\n", kFiles, root.c_str());

  bool ok = true;
  for (const char* mode : {"files_with_matches", "content", "count"}) {
    const std::string input = std::string(R"({"pattern":"needle","path":")") + root +
                              R"(","output_mode":")" + mode + "\"}";
    env::GrepOptions options{.max_results = 250, .output_mode = mode, .show_line_numbers = true};
    const auto args = cli::localenv::GrepRgArgs("needle", options, {});
    auto [t, rg] = BestOfEach([&] { ok = ok && grep.Execute(ctx, input).has_value(); },
                              [&] { RunRgDirectly(args, root); });
    Report(std::string("Grep ") + mode, t, rg);
  }
  {
    // Files listed newest first: a pattern found in 40% of the files (those
    // whose number ends in 0 to 3), 20,000 paths whose times are read.
    const std::string pattern = R"(value \* \d*[0-3]; \})";
    const std::string input = std::string(R"({"pattern":"value \\* \\d*[0-3]; \\}","path":")") +
                              root + R"(","output_mode":"files_with_matches"})";
    env::GrepOptions options{.max_results = 250, .output_mode = "files_with_matches"};
    const auto args = cli::localenv::GrepRgArgs(pattern, options, {});
    auto [t, rg] = BestOfEach([&] { ok = ok && grep.Execute(ctx, input).has_value(); },
                              [&] { RunRgDirectly(args, root); });
    Report("Grep files, 40% matching", t, rg);
  }
  {
    const std::string input = std::string(R"({"pattern":"**/*.ts","path":")") + root + "\"}";
    const auto args = cli::localenv::GlobRgArgs("**/*.ts", {});
    auto [t, rg] = BestOfEach([&] { ok = ok && glob.Execute(ctx, input).has_value(); },
                              [&] { RunRgDirectly(args, root); });
    Report("Glob **/*.ts", t, rg);
  }
  if (!keep) std::filesystem::remove_all(root);
  return ok ? 0 : 1;
}
