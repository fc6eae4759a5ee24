// The conversation blocks' figures, each beside its goal:
// build/bench/bench/zedod_blocks_bench.
//   - one refresh of a streaming 50 KB reply holding two tables;
//   - a sealed reply rendered again from its cache;
//   - the task list of 100 tasks;
//   - one frame of the running indicator;
//   - a finished local shell block of 10,000 lines, once and then cached.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/tui/conversation/blocks.h"
#include "cli/tui/conversation/indicator.h"
#include "platform/termui/markdown.h"
#include "platform/termui/termquery.h"
#include "smoke.h"

namespace termui = zedod::platform::termui;
namespace conversation = zedod::cli::tui::conversation;
using Clock = std::chrono::steady_clock;

namespace {

double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double Micros(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

std::string ReplyOf(size_t bytes) {
  const std::string table =
      "| file | change | lines |\n|:-----|:------:|------:|\n"
      "| src/a.cpp | **added** `Parse` | 120 |\n| src/b.cpp | renamed | 4 |\n"
      "| docs/说明.md | see https://example.com/x | 9 |\n\n";
  std::string para;
  for (int i = 0; i < 6; ++i) para += "The parser reads each line, keeps `state` and **logs** it. ";
  para += "\n\n";
  std::string out;
  for (size_t mark : {bytes / 3, 2 * bytes / 3}) {
    while (out.size() < mark) out += para;
    out += table;
  }
  while (out.size() < bytes) out += para;
  return out;
}

}  // namespace

int main() {
  termui::ForceTerminalInfo({true, termui::ColorProfile::kTrueColor});
  const termui::MarkdownRenderer md(termui::UiMarkdownStyle(), 100);
  const conversation::RenderContext ctx{100, &md};
  const int rounds = zedod::bench::SmokeOr(50, 2);

  // 1. A streaming reply: every refresh renders the whole text again.
  const std::string reply = ReplyOf(zedod::bench::SmokeOr<size_t>(50 * 1024, 2048));
  {
    conversation::AssistantMessage a(reply);
    std::vector<double> us;
    for (int i = 0; i < rounds; ++i) {
      a.Append("more ");
      us.push_back(Micros([&] { (void)a.Render(ctx); }));
    }
    std::printf(
        "refresh of a streaming %zu KB reply with two tables: median %.3f ms (goal <= 5 ms)\n",
        reply.size() / 1024, MedianOf(us) / 1000);

    // 2. Sealed: the kept rendering.
    a.Seal();
    (void)a.Render(ctx);
    std::vector<double> cached;
    for (int i = 0; i < rounds * 20; ++i) {
      cached.push_back(Micros([&] { (void)a.Render(conversation::RenderContext{80, &md}); }));
    }
    std::printf("sealed reply rendered from cache: median %.2f us (goal <= 10 us)\n",
                MedianOf(cached));
  }

  // 3. The task list of 100 tasks, running, with its window.
  {
    conversation::TaskListMessage t;
    for (int i = 0; i < 100; ++i) {
      t.Upsert(std::to_string(i),
               i < 40    ? "completed"
               : i == 40 ? "in_progress"
                         : "pending",
               "Task number " + std::to_string(i) + " of the plan", "Doing task", {"3", "77"});
    }
    t.SetRunning("Working");
    t.max_visible_tasks = 10;
    std::vector<double> us;
    for (int i = 0; i < rounds * 4; ++i) {
      t.spinner_frame = i;
      us.push_back(Micros([&] { (void)t.Render(ctx); }));
    }
    std::printf("task list of 100 tasks: median %.3f ms (goal <= 0.5 ms)\n", MedianOf(us) / 1000);
  }

  // 4. The running indicator, one frame.
  {
    std::vector<double> us;
    const auto started = Clock::now();
    for (int i = 0; i < rounds * 20; ++i) {
      us.push_back(Micros([&] {
        (void)conversation::RenderRunningIndicator(i, "Thinking about the change", "reading",
                                                   started);
      }));
    }
    std::printf("running indicator frame: median %.2f us (goal <= 50 us)\n", MedianOf(us));
  }

  // 5. A finished local shell block of 10,000 lines.
  {
    const int lines = zedod::bench::SmokeOr(10000, 50);
    std::string out;
    for (int i = 0; i < lines; ++i)
      out += "drwxr-xr-x  2 user user 4096 file-" + std::to_string(i) + "\n";
    // Each fresh block is drawn once; the median of a few such first draws.
    std::vector<double> first;
    for (int i = 0; i < 5; ++i) {
      conversation::BashLocalMessage fresh("ls -la", out);
      fresh.SetDone();
      first.push_back(Micros([&] { (void)fresh.Render(ctx); }));
    }
    const double once = MedianOf(first);
    conversation::BashLocalMessage b("ls -la", out);
    b.SetDone();
    (void)b.Render(ctx);
    std::vector<double> again;
    for (int i = 0; i < rounds; ++i) again.push_back(Micros([&] { (void)b.Render(ctx); }));
    std::printf("done local shell block of %d lines: %.3f ms once (goal <= 20 ms), then %.2f us\n",
                lines, once / 1000, MedianOf(again));
  }
  return 0;
}
