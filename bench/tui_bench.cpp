// The conversation view's figures, each beside its goal:
// build/bench/bench/zedod_tui_bench.
//   - one frame of a 10,000-block conversation with three live blocks
//     (committed blocks are never rendered again);
//   - committing a 1,000-line block;
//   - memory per 1,000 committed blocks, not counting their text;
//   - bytes written by one 100 ms spinner redraw;
//   - a spinner frame while a pasted 10 MiB interjection waits for the turn
//     (drawn once, not in every frame).
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/tui/conversation/blocks.h"
#include "cli/tui/model/model.h"
#include "platform/termui/commands.h"
#include "platform/termui/renderer.h"
#include "smoke.h"

namespace termui = zedod::platform::termui;
namespace core = zedod::cli::tui::core;
namespace conversation = zedod::cli::tui::conversation;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a model's commands synchronously, as the program would, dropping
// what they print and their timers.
void Drive(core::Model& m, const termui::Cmd& cmd) {
  if (!cmd) return;
  const termui::Msg msg = cmd();
  if (!msg) return;
  if (const auto* s = msg.As<termui::SequenceMsg>()) {
    for (const auto& c : s->cmds) Drive(m, c);
  } else if (const auto* b = msg.As<termui::BatchMsg>()) {
    for (const auto& c : b->cmds) Drive(m, c);
  } else if (msg.Is<termui::PrintMsg>() || msg.Is<termui::RawWriteMsg>() ||
             msg.Is<termui::ClearScreenMsg>() || msg.Is<termui::TickMsg>()) {
    return;
  } else {
    Drive(m, m.Update(msg));
  }
}

std::shared_ptr<conversation::AssistantMessage> Sealed(std::string text) {
  auto a = std::make_shared<conversation::AssistantMessage>(std::move(text));
  a->Seal();
  return a;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void Resize(core::Model& m, int w, int h) {
  Drive(m, [w, h] { return termui::Msg(termui::WindowSizeMsg{w, h}); });
}

size_t HeapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

}  // namespace

int main() {
  const int blocks = zedod::bench::SmokeOr(10000, 50);
  const int rounds = zedod::bench::SmokeOr(500, 3);
  core::StaticAppInfo app;
  app.model_id = "bench/model";
  app.cwd = "/work/project";
  app.git_branch = "main";
  app.context_window = 200000;

  // 1. A frame: View and the renderer's bytes, with one live block streaming.
  {
    core::Model m(app);
    m.model_name = "Bench Model";
    Resize(m, 120, 40);
    for (int i = 0; i < blocks; ++i) {
      m.content.AddMessage(Sealed("block " + std::to_string(i) + " with a line of answer text"));
    }
    Drive(m, m.CommitMessages());
    m.content.ShowRunningIndicator("thinking", "awaiting input");
    auto tool = m.content.AddToolMessage("Bash", "t1");
    tool->AppendArgs(R"({"command":"make test"})");
    m.content.AppendToLastAssistant("streaming answer ");
    termui::InlineRenderer r;
    r.Resize(120, 40);
    std::vector<double> us;
    for (int i = 0; i < rounds; ++i) {
      m.content.AppendToLastAssistant("word ");
      const auto t0 = Clock::now();
      const std::string view = m.View();
      const std::string bytes = r.Frame({}, view);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::printf("frame, %d committed blocks + 3 live: median %.3f ms (goal <= 2 ms)\n", blocks,
                Median(us) / 1000);
  }

  // 2. Committing a 1,000-line block: render, split and hand out the prints.
  {
    core::Model m(app);
    Resize(m, 120, 40);
    std::string text;
    for (int i = 0; i < 1000; ++i)
      text += (i ? "\n" : "") + std::string("line ") + std::to_string(i) + " of a long tool output";
    std::vector<double> us;
    for (int i = 0; i < std::min(rounds, 100); ++i) {
      m.content.AddMessage(Sealed(text));
      const auto t0 = Clock::now();
      Drive(m, m.CommitMessages());
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::printf("commit of a 1,000-line block: median %.3f ms (goal <= 5 ms)\n", Median(us) / 1000);
  }

  // 3. Memory of committed blocks beyond their text.
  {
    core::Model m(app);
    Resize(m, 120, 40);
    const size_t before = HeapInUse();
    size_t text_bytes = 0;
    for (int i = 0; i < blocks; ++i) {
      std::string t = "committed block number " + std::to_string(i);
      text_bytes += t.capacity() + 1;
      m.content.AddMessage(Sealed(std::move(t)));
      if (i % 100 == 99) Drive(m, m.CommitMessages());
    }
    Drive(m, m.CommitMessages());
    const size_t after = HeapInUse();
    const double per_1000 =
        (static_cast<double>(after - before) - static_cast<double>(text_bytes)) * 1000 / blocks;
    std::printf("memory per 1,000 committed blocks, text excluded: %.1f KiB (goal <= 1024 KiB)\n",
                per_1000 / 1024);
  }

  // 4. One spinner redraw: the bytes the renderer writes for the next frame.
  {
    core::Model m(app);
    m.model_name = "Bench Model";
    Resize(m, 120, 40);
    m.content.AddMessage(Sealed("done"));
    Drive(m, m.CommitMessages());
    m.content.ShowRunningIndicator("thinking", "awaiting input");
    (void)m.spinner.Start("tasks");
    termui::InlineRenderer r;
    r.Resize(120, 40);
    (void)r.Frame({}, m.View());
    size_t most = 0;
    for (int i = 0; i < 20; ++i) {
      (void)m.Update(termui::Msg(core::SpinnerTickMsg{}));
      most = std::max(most, r.Frame({}, m.View()).size());
    }
    std::printf("spinner redraw: at most %zu bytes per tick (goal <= 200 bytes)\n", most);
  }

  // 5. A spinner frame while a long interjection waits to be taken.
  {
    core::Model m(app);
    m.model_name = "Bench Model";
    Resize(m, 120, 40);
    m.content.ShowRunningIndicator("thinking", "awaiting input");
    (void)m.spinner.Start("tasks");
    const size_t mib = static_cast<size_t>(zedod::bench::SmokeOr(10, 1));
    std::string pasted;
    while (pasted.size() < (mib << 20)) pasted += "a line of the pasted log, as long as most\n";
    m.content.AddPendingSteer({.id = "steer-1", .display_text = pasted, .expanded_text = pasted});
    termui::InlineRenderer r;
    r.Resize(120, 40);
    (void)r.Frame({}, m.View());
    std::vector<double> us;
    for (int i = 0; i < std::min(rounds, 50); ++i) {
      (void)m.Update(termui::Msg(core::SpinnerTickMsg{}));
      const auto t0 = Clock::now();
      (void)r.Frame({}, m.View());
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::printf("frame with a %zu MiB interjection waiting: median %.3f ms (goal <= 2 ms, as a frame)\n",
                mib, Median(us) / 1000);
  }
  return 0;
}
