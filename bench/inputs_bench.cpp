// Waiting inputs and the full repaint in the terminal UI, each figure beside
// its goal: build/bench/bench/zedod_inputs_bench.
//   - a full repaint (clear screen and scrollback, header, every block) of a
//     1,000-block conversation, written as one ordered sequence;
//   - a frame of the live area while a local shell command has printed
//     10,000 lines and goes on printing;
//   - the end of a turn with 100 asynchronous inputs waiting: combined,
//     announced, and the next turn started.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/tui/conversation/blocks.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/model_test_util.h"
#include "platform/termui/commands.h"
#include "smoke.h"
#include "timing.h"

namespace core = zedod::cli::tui::core;
namespace conversation = zedod::cli::tui::conversation;
namespace termui = zedod::platform::termui;
using zedod::bench::MedianMicros;
using zedod::bench::SmokeOr;

namespace {

// A missed goal shows only as the word at the end of the line; the caller is not told.
void Report(const char* what, double value, const char* unit, double goal) {
  std::printf("%-58s %10.3f %s   (goal <= %g %s) %s\n", what, value, unit, goal, unit,
              value <= goal ? "ok" : "MISSED");
}

// A model wired to a recording host, with what it prints collected in out. The host and app are
// declared before m, so they exist before it and are destroyed after it; turn_host points into
// this same object, so a copied Bench would still refer to the first one's host.
struct Bench {
  core::StaticAppInfo app;
  core::testing::RecordingHost host;
  core::Model m{app};
  std::vector<std::string> out;
  Bench() {
    m.turn_host = &host;
    Send(termui::WindowSizeMsg{100, 40});
  }
  // Wraps the message as a command that returns it and lets Drive feed it to the model, with the
  // output going to out.
  void Send(termui::Msg msg) {
    core::testing::Drive(
        m, [msg] { return msg; }, out);
  }
};

// Fills a conversation with three kinds of block, times repeated full repaints, then checks the
// output of the last one, so a fast repaint that loses or reorders blocks does not go unnoticed.
void FullRepaint() {
  const int blocks = SmokeOr(1000, 20);
  Bench b;
  for (int i = 0; i < blocks; ++i) {
    const std::string tag = "block-" + std::to_string(i);
    // Blocks 0, 3, 6 are user input, 1, 4, 7 notices, and 2, 5, 8 finished shell commands with
    // several lines of output.
    switch (i % 3) {
      case 0:
        b.m.content.AddMessage(std::make_shared<conversation::UserInputMessage>(tag + " asks"));
        break;
      case 1:
        b.m.content.AddMessage(std::make_shared<conversation::SystemMessage>(tag + " notice"));
        break;
      default: {
        auto sh = std::make_shared<conversation::BashLocalMessage>("ls", tag + "\na\nb\nc\n");
        sh->SetDone();
        b.m.content.AddMessage(sh);
      }
    }
  }
  b.Send(termui::Msg(core::CommitDoneMsg{}));  // settles the first commit
  b.out.clear();
  (void)b.m.CommitMessages();
  const double us = MedianMicros(SmokeOr(7, 1), [&] {
    // Emptied for each run, so the check below sees exactly one repaint.
    b.out.clear();
    core::testing::Drive(b.m, b.m.FullRepaint(), b.out);
  });
  // Every block once, in order, after the clears.
  std::string all;
  // The newline added after each piece also gives a tag at the very end a following character,
  // which find_tag needs to accept it.
  for (const std::string& s : b.out) all += s + "\n";
  // Finds a tag as a whole number: looking for "block-1" skips "block-10", since a digit follows
  // the match. Returns npos if there is none.
  auto find_tag = [&all](const std::string& tag, size_t from) {
    for (size_t at = all.find(tag, from); at != std::string::npos; at = all.find(tag, at + 1)) {
      const size_t end = at + tag.size();
      if (end < all.size() && (all[end] < '0' || all[end] > '9')) return at;
    }
    return std::string::npos;
  };
  bool ordered = b.out.size() >= 2 && b.out[0] == "<clear>" && b.out[1] == "<raw>";
  size_t at = 0;
  for (int i = 0; i < blocks && ordered; ++i) {
    const std::string tag = "block-" + std::to_string(i);
    const size_t found = find_tag(tag, at);
    // The search starts at the previous block's position, so a block printed too early is not
    // found, and a second hit further on counts as a duplicate. Either one ends the loop.
    ordered = found != std::string::npos && find_tag(tag, found + 1) == std::string::npos;
    at = found;
  }
  Report("full repaint of a 1,000-block conversation (ms)", us / 1000.0, "ms", 100);
  std::printf("%-58s %10s\n", "  every block once, in order, after the clears",
              ordered ? "yes" : "NO");
}

// The shell block is never marked done, so it stays live and its growing output has to be handled
// by each frame.
void LiveShellFrame() {
  Bench b;
  (void)b.m.StartRunning();
  auto sh = std::make_shared<conversation::BashLocalMessage>("seq 10000", "");
  b.m.content.AddMessage(sh);
  std::string lines;
  for (int i = 1; i <= SmokeOr(10000, 100); ++i) lines += std::to_string(i) + "\n";
  sh->AppendOutput(lines);
  (void)b.m.View();
  int n = 0;
  const double us = MedianMicros(SmokeOr(200, 2), [&] {
    // A new line before each frame makes the content differ every time, so a view cached from the
    // frame before cannot answer for it.
    sh->AppendOutput("more " + std::to_string(++n) + "\n");
    (void)b.m.View();
  });
  Report("frame with a live 10,000-line shell block (ms)", us / 1000.0, "ms", 5);
}

// Measures only the model's Update at the turn's end; the command it returns is checked but not
// run, so the next turn's own work is not in the figure.
void PendingAsyncInputs() {
  const int inputs = SmokeOr(100, 5);
  std::vector<double> ms;
  for (int run = 0; run < SmokeOr(21, 1); ++run) {
    // A fresh model per run, because ending the turn uses up the waiting inputs.
    Bench b;
    (void)b.m.StartRunning();
    for (int i = 0; i < inputs; ++i) {
      // Sent while the model is running, so the inputs wait for the turn to end; this set-up is
      // outside the clock.
      b.Send(core::AsyncInputMsg{"t" + std::to_string(i), "bg_bash", "task_completed",
                                 "Command \"job " + std::to_string(i) + "\" finished."});
    }
    const auto start = std::chrono::steady_clock::now();
    termui::Cmd next = b.m.Update(termui::Msg(core::AgentResponseMsg{}));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    // The turn's end must hand back a command, leave the model running again and empty the waiting
    // list. A failure is printed, but its time still joins the samples.
    if (!next || !b.m.running || !b.m.pending_async_inputs.empty()) {
      std::printf("the pending inputs did not start a turn\n");
    }
  }
  std::sort(ms.begin(), ms.end());
  // With 21 sorted samples, index 10 is the true middle, so a few slow runs do not shift the
  // figure.
  Report("turn end announcing and starting 100 pending inputs (ms)", ms[ms.size() / 2], "ms", 5);
}

}  // namespace

int main() {
  FullRepaint();
  LiveShellFrame();
  PendingAsyncInputs();
  return 0;
}
