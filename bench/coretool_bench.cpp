// File-tool speed: an Edit that misses on a 10 MB file (every replacement
// strategy runs), and the line diff of Write's permission request for two
// 20,000-line files (past the exact routine's bound) and two 3,000-line files
// (the exact routine), each printed beside its goal.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "cli/localenv/filesystem.h"
#include "tool/coretool/edit_tool.h"
#include "tool/coretool/line_diff.h"
#include "smoke.h"

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;

// Source-like lines: indented, repetitive, with the braces and blank lines
// that make the window strategies compare often.
std::string SourceLines(int count, int seed) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    switch ((i + seed) % 6) {
      case 0:
        out += "func handler" + std::to_string(i) + "(w http.ResponseWriter) {\n";
        break;
      case 1:
        out += "\tif err := step(" + std::to_string(i * 7 % 1000) + "); err != nil {\n";
        break;
      case 2:
        out += "\t\treturn err\n";
        break;
      case 3:
        out += "\t}\n";
        break;
      case 4:
        out += "}\n";
        break;
      default:
        out += "\n";
        break;
    }
  }
  return out;
}

template <class F>
double BestMillis(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  const std::string dir =
      std::filesystem::temp_directory_path() / ("coretool-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/big.go";
  std::string content;
  while (content.size() < zedod::bench::SmokeOr(10u << 20, 64u << 10)) content += SourceLines(6000, 0);
  {
    auto fs = std::make_shared<cli::localenv::FS>();
    if (!fs->WriteFile(path, content)) return 1;
    tool::coretool::EditTool edit(fs);
    // The first and last lines occur all over the file; the middle nowhere.
    const std::string input =
        R"({"file_path":")" + path +
        R"(","old_string":"\tif err := step(7); err != nil {\n\t\tmissing()\n\t\tgone()\n\t}",)"
        R"("new_string":"x"})";
    bool missed = true;
    const double ms = BestMillis(zedod::bench::SmokeOr(3, 1), [&] {
      auto r = edit.Execute(base::Context::Background(), input);
      missed = missed && !r;
    });
    std::printf("Edit miss on a %.1f MB file (8 strategies): %8.1f ms   goal <= 1000 ms%s\n",
                static_cast<double>(content.size()) / (1 << 20), ms, missed ? "" : "  (HIT?)");
  }
  std::filesystem::remove_all(dir);

  for (int lines : {zedod::bench::SmokeOr(20000, 200), zedod::bench::SmokeOr(3000, 30)}) {
    const std::string a = SourceLines(lines, 0);
    std::string b;
    // Every 40th line changed, some lines moved.
    const std::string base_b = SourceLines(lines, 0);
    size_t pos = 0;
    for (int i = 0; pos < base_b.size(); ++i) {
      const size_t end = base_b.find('\n', pos);
      std::string line = base_b.substr(pos, end - pos);
      if (i % 40 == 0) line += " // changed";
      b += line + "\n";
      pos = end + 1;
    }
    size_t size = 0;
    const double ms = BestMillis(
        zedod::bench::SmokeOr(5, 1), [&] { size = tool::coretool::GenerateUnifiedDiff(a, b, "/src/big.go").size(); });
    const bool exact = static_cast<unsigned long long>(lines + 1) * (lines + 1) <=
                       tool::coretool::kMaxExactLinePairs;
    std::printf("Diff of two %d-line files (%s): %8.1f ms   goal <= %d ms   (%zu bytes)\n", lines,
                exact ? "exact" : "greedy", ms, exact ? 500 : 100, size);
  }
  return 0;
}
