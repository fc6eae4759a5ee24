// Hook speed: evaluating an "expr:" matcher against a tool call's input, and
// the transcript bridge writing a 10,000-message chain; each printed beside
// its goal.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/localenv/hooktranscript/hooktranscript.h"
#include "conversation.h"
#include "hook/hook.h"
#include "hook/match.h"
#include "hook/matcherexpr/expr.h"
#include "smoke.h"

namespace {

using namespace zedod;
using bench::Nth;
using Clock = std::chrono::steady_clock;

// Used both to build the chain and in the printed line, so the figure names the length that was
// really measured.
const int kMessages = zedod::bench::SmokeOr(10000, 50);
constexpr double kExprGoalMicros = 5.0;      // per evaluation, view built from the input
constexpr double kBridgeGoalMillis = 250.0;  // per Path call over the whole chain

// Fractional microseconds, so a run shorter than one tick of a coarser unit is not rounded to
// zero; callers divide by 1000 for milliseconds, e.g. 12,500 us becomes 12.5 ms.
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main() {
  // An expression matcher over a Bash call, as a PreToolUse group sees it.
  const hook::MatcherGroup group(
      R"x(expr: tool_name == "Bash" && (tool_input.command matches "^git (push|commit)" || tool_input.timeout == "600000"))x",
      {});
  // The command starts with "git push", so the regex side of the || is enough to make the whole
  // expression true.
  const hook::Input input{.session_id = "s",
                          .hook_event_name = "PreToolUse",
                          .tool_name = "Bash",
                          .tool_input = {R"({"command":"git push origin main","timeout":600000,)"
                                         R"("description":"Push the branch"})"}};
  const int kEvals = zedod::bench::SmokeOr(200000, 100);
  // Both loops add to this count and it is printed at the end, which keeps the compiler from
  // dropping the evaluations as unused. If each evaluation matches, it ends at twice kEvals, e.g.
  // 400,000 for 200,000 rounds.
  int hits = 0;
  const auto expr_start = Clock::now();
  for (int i = 0; i < kEvals; ++i) hits += group.MatchesInput("Bash", input) ? 1 : 0;
  const double expr_each = Micros(Clock::now() - expr_start) / kEvals;

  // The expression alone over a view built once.
  auto expr = hook::matcherexpr::Parse(group.matcher);
  // Built before the clock starts, so the second loop times Eval alone; the gap between the two
  // figures is mostly the cost of building the view for each event.
  const auto view = hook::InputToMap("Bash", input);
  const auto eval_start = Clock::now();
  for (int i = 0; i < kEvals; ++i) hits += expr->Eval(view) ? 1 : 0;
  const double eval_each = Micros(Clock::now() - eval_start) / kEvals;

  // The process id in the name keeps two benchmarks running at once out of each other's directory.
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("zedod-hook-bench-" + std::to_string(::getpid())))
          .string();
  std::vector<message::Message> chain;
  for (int i = 0; i < kMessages; ++i) chain.push_back(Nth(i));
  auto bridge = cli::localenv::hooktranscript::NewBridge(
      {.dir = dir, .cwd = "/work", .host_version = "0.1.0", .chain_fn = [&] {
         // make_pair copies the whole chain, so a call to this function pays for a full copy; the
         // copy timed at the end shows how much that is. The lambda holds chain by reference, so
         // chain must outlive the bridge.
         return std::make_pair(chain, std::string("bench"));
       }});
  // Larger than any real run, so the first measurement replaces it.
  double best = 1e18;
  std::string path;
  for (int run = 0; run < zedod::bench::SmokeOr(5, 1); ++run) {
    const auto start = Clock::now();
    auto p = (*bridge)->Path("bench");
    const double took = Micros(Clock::now() - start) / 1000.0;
    if (!p) {
      std::fprintf(stderr, "bridge write failed: %s\n", p.error().What().c_str());
      return 1;
    }
    // Kept past the loop: the file's size is read from it, and the write stage below reuses it as
    // its target.
    path = *p;
    if (took < best) best = took;
  }
  const auto size = std::filesystem::file_size(path);
  // The two stages apart: converting the chain and writing the records.
  double best_convert = 1e18, best_write = 1e18;
  for (int run = 0; run < zedod::bench::SmokeOr(5, 1); ++run) {
    const auto c0 = Clock::now();
    // Same session, directory and version as the bridge was given, so the stages are timed on
    // matching input.
    auto entries = cli::localenv::hooktranscript::ConvertChain(chain, "bench", "/work", "0.1.0");
    const auto c1 = Clock::now();
    if (!cli::localenv::hooktranscript::WriteJSONL(path, entries)) return 1;
    const auto c2 = Clock::now();
    // The two minima are taken separately and may come from different runs, so they need not add
    // up to the best Path time.
    best_convert = std::min(best_convert, Micros(c1 - c0) / 1000.0);
    best_write = std::min(best_write, Micros(c2 - c1) / 1000.0);
  }
  // Must come after the size has been read and the last write has finished, since both need the
  // file.
  std::filesystem::remove_all(dir);

  std::printf("expr: matcher, view built per event: %8.3f us   goal < %.1f us  (%d hits)\n",
              expr_each, kExprGoalMicros, hits);
  std::printf("expr: evaluation over a ready view:  %8.3f us   goal < %.1f us\n", eval_each,
              kExprGoalMicros);
  std::printf("bridge write, %d-message chain:   %8.1f ms   goal < %.0f ms  (%.1f MiB)\n",
              kMessages, best, kBridgeGoalMillis, static_cast<double>(size) / (1 << 20));
  // Timed once, unlike the best-of-several figures above, so expect more noise in it.
  const auto k0 = Clock::now();
  auto copy = chain;
  const double copy_ms = Micros(Clock::now() - k0) / 1000.0;
  std::printf("  of which converting %.1f ms, writing %.1f ms, copying the chain %.1f ms\n",
              best_convert, best_write, copy_ms);
  return 0;
}
