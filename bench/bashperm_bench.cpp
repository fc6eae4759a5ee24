// Bash analysis and read-only check: microseconds per call for typical
// command lines (goal: at most 100 us each) and for a 10,000-byte line; the
// repository program check of git commands with its configuration cached
// (goal: at most 1,000 us).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "permission/bashperm/ast.h"
#include "permission/bashperm/git_programs.h"
#include "permission/bashperm/readonly.h"

namespace {

using namespace zedod::permission::bashperm;

// Feeds fixed command strings to the analyser and the read-only check through Google Benchmark,
// which times the body of each state loop and leaves the setup around it out. Short lines come
// from one static table, chosen by the benchmark's range argument, while long ones are built at
// run time. One benchmark instead creates a real git repository in a temporary directory and
// removes it after its loop.
const std::vector<std::string>& Typical() {
  static const std::vector<std::string> lines = {
      "git status",
      "ls -la && cat README.md",
      "rg -n 'foo|bar' src -g '*.cpp' > /tmp/out.txt 2>&1",
      "NODE_ENV=test timeout 30 npm test -- --watch=false",
      "git log --oneline -20 -- src/permission/bashperm/ast.cpp",
      "test -v 'a[1]' && npm view react@18 version --json",
      "file -b --mime-type README.md && cat < /dev/tcp/127.0.0.1/9",
  };
  return lines;
}

// Each word adds 9 bytes to the 4 of "echo", so the loop stops after 1,110 words at 9,994 bytes.
// The resize then lengthens the last word by six x to reach 10,000 without adding a word.
std::string LongLine() {
  std::string line = "echo";
  while (line.size() + 9 <= 10000) line += " abcdefgh";
  line.resize(10000, 'x');
  return line;
}

// The remainder by 10 keeps the file number to one digit, so each link adds exactly ten bytes and
// the loop ends at 9,995.
std::string LongChain() {
  std::string line = "cat a";
  for (int i = 0; line.size() < 9990; ++i) line += " && cat f" + std::to_string(i % 10);
  line.resize(10000 - 1);
  return line + "x";
}

// Only shows the goal next to the result; a slower run does not fail.
void Goal(benchmark::State& state, double us) { state.counters["goal_us"] = us; }

void BM_AnalyzeTypical(benchmark::State& state) {
  const std::string& line = Typical()[state.range(0)];
  state.SetLabel(line);
  for (auto _ : state) benchmark::DoNotOptimize(Analyze(line));
  Goal(state, 100);
}
// The range is the table's index range, 0 to 6 for seven lines. It must change with the table,
// because the lookup is not bounds-checked.
BENCHMARK(BM_AnalyzeTypical)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

void BM_IsReadOnlyTypical(benchmark::State& state) {
  const std::string& line = Typical()[state.range(0)];
  state.SetLabel(line);
  for (auto _ : state) benchmark::DoNotOptimize(IsReadOnly(line));
  Goal(state, 100);
}
BENCHMARK(BM_IsReadOnlyTypical)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

// The check alone, on a command the analyser already took apart.
void BM_IsReadOnlyCommand(benchmark::State& state) {
  // Analysed once outside the loop, so parsing is not timed. Indexing commands[0] relies on this
  // line yielding at least one command.
  const Analysis a = Analyze("git log --oneline -20 -- src/permission/bashperm/ast.cpp");
  for (auto _ : state) benchmark::DoNotOptimize(IsReadOnlyCommand(a.commands[0]));
  Goal(state, 100);
}
BENCHMARK(BM_IsReadOnlyCommand)->Unit(benchmark::kMicrosecond);

// A repository made by git with a typical configuration and an include:
// after the first call every file's reading comes from the cache.
void BM_RepositoryProgramCached(benchmark::State& state) {
  // mkdtemp replaces the X characters in place, so the string must be writable; afterwards it
  // holds the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "gitbench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    // SkipWithError only marks the run as failed and does not leave the function, hence the
    // return.
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string repo = tmpl + "/repo";
  if (std::system(("git init -q '" + repo + "'").c_str()) != 0) {
    state.SkipWithError("git init");
    return;
  }
  // Append mode keeps what git init wrote. The unnamed stream closes at the end of the statement,
  // so the text is on disk before the loop reads it.
  std::ofstream(repo + "/.git/config", std::ios::app)
      << "[remote \"origin\"]\n\turl = https://example.com/x.git\n"
         "\tfetch = +refs/heads/*:refs/remotes/origin/*\n[branch \"main\"]\n\tremote = origin\n"
         "\tmerge = refs/heads/main\n[include]\n\tpath = extra.cfg\n";
  // Git resolves a relative include path against the including file's folder, so this file belongs
  // beside config in .git.
  std::ofstream(repo + "/.git/extra.cfg") << "[user]\n\tname = bench\n";
  std::filesystem::create_directories(repo + "/src/deep/er");
  // The lookup starts three folders below the repository root rather than at it.
  const std::string dir = repo + "/src/deep/er";
  for (auto _ : state) benchmark::DoNotOptimize(RepositoryProgram(dir, tmpl));
  Goal(state, 1000);
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_RepositoryProgramCached)->Unit(benchmark::kMicrosecond);

void BM_AnalyzeLongLine(benchmark::State& state) {
  // Argument 0 gives one command with many words, 1 gives many short commands, so the two runs
  // stress different shapes at the same length.
  const std::string line = state.range(0) == 0 ? LongLine() : LongChain();
  state.SetLabel(state.range(0) == 0 ? "10,000 bytes: one command of 1,110 words"
                                     : "10,000 bytes: 900 commands joined by &&");
  for (auto _ : state) {
    // Without the time limit, to measure the whole parse.
    benchmark::DoNotOptimize(ParseWithBackend(
        line, ParseBudget{.max_command_length = 10000, .max_nodes = 50000, .timeout_millis = 60000},
        DefaultParserBackend()));
  }
}
BENCHMARK(BM_AnalyzeLongLine)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

void BM_IsReadOnlyLongLine(benchmark::State& state) {
  const std::string line = LongLine();
  state.SetLabel("10,000 bytes");
  for (auto _ : state) benchmark::DoNotOptimize(IsReadOnly(line));
}
BENCHMARK(BM_IsReadOnlyLongLine)->Unit(benchmark::kMicrosecond);

}  // namespace
