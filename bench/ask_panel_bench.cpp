// The question panel and the plan notes, each figure beside its goal:
//   - one frame of a question with 50 options at 80x24;
//   - in a pseudo-terminal, the question open in the UI with its Other input
//     focused: a typed character to the written frame and the bytes written
//     for it, and the CPU used while it waits;
//   - the plan panel's notes after a 1 MB bracketed paste: the next typed
//     character to its written frame.
// The program runs itself with --host in the pseudo-terminal: the UI model
// over a fixed application record, sent a question (or, with
// ZEDOD_BENCH_PLAN set, a plan to approve).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/tui/core/seal_msgs.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/prompts.h"
#include "cli/tui/panel/render.h"
#include "cli/tui/panels/ask_user_panel.h"
#include "cli/tui/requests/prompt_msgs.h"
#include "cli/tui/requests/request_handlers.h"
#include "fixed_app.h"
#include "platform/termui/program.h"
#include "pty_host.h"
#include "smoke.h"

namespace core = zedod::cli::tui::core;
namespace termui = zedod::platform::termui;
using Clock = std::chrono::steady_clock;
using zedod::bench::PtyHost;

namespace {

std::vector<zedod::tool::coretool::AskUserQuestion> Questions(int options) {
  zedod::tool::coretool::AskUserQuestion q;
  q.question = "Which target should the build use?";
  q.header = "Target";
  for (int i = 0; i < options; ++i) {
    q.options.push_back({"target-" + std::to_string(i), "builds part " + std::to_string(i)});
  }
  return {q};
}

double FrameMs(int rounds, size_t& sink) {
  core::AskUserPanel panel(Questions(50), nullptr, nullptr);
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    sink += zedod::cli::tui::panel::RenderSpecPanel(panel, 80, 23).size();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return zedod::bench::Median(std::move(ms));
}

int RunHost() {
  zedod::cli::i18n::Set("en");
  core::StaticAppInfo app = zedod::bench::FixedAppInfo();
  app.cwd = "/work/proj";
  core::Model model(app);
  model.model_name = "Test Model";
  core::PromptServices prompts;
  prompts.question = std::make_shared<core::TUIQuestionHandler>();
  prompts.plan = std::make_shared<core::TUIPlanHandler>();
  model.prompts = &prompts;
  termui::Program program(model, termui::ProgramOptions{});
  const bool plan = std::getenv("ZEDOD_BENCH_PLAN") != nullptr;
  std::jthread asker([&program, plan](std::stop_token) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (plan) {
      core::PlanApprovalMsg m;
      m.seq = 1;
      m.plan_file = "/work/proj/.zedod/plans/plan.md";
      program.Send(m);
    } else {
      program.Send(core::AskUserMsg{1, Questions(4)});
    }
  });
  return program.Run() ? 0 : 1;
}

void QuestionFigures() {
  using namespace zedod::bench;
  ::unsetenv("ZEDOD_BENCH_PLAN");
  PtyHost h("zedod_ask_panel_bench");
  if (h.ReadUntil("Esc skip").empty()) std::fprintf(stderr, "the question did not open\n");
  h.Write("\t");  // the Other input
  if (h.ReadUntil("back to options").empty()) std::fprintf(stderr, "Other did not open\n");
  h.Drain();
  std::vector<double> key_ms;
  std::vector<double> key_bytes;
  for (int i = 0; i < SmokeOr(200, 4); ++i) h.TimeKey("a", key_ms, key_bytes);
  ReportFigure("a typed character in the Other input to written frame (median)", Median(key_ms),
               "ms", 8);
  ReportFigure("bytes written per typed character there (median)", Median(key_bytes), "B", 200);
  h.Drain();
  const auto idle = SmokeOr<std::chrono::milliseconds>(std::chrono::seconds(10),
                                                       std::chrono::milliseconds(200));
  const PtyHost::Idle waiting = h.MeasureIdle(idle);
  ReportFigure("idle CPU with the question open", waiting.cpu_percent, "%", 0);
  ReportFigure("frames written while it waits", static_cast<double>(waiting.frames), "", 0);
}

void PlanFigures() {
  using namespace zedod::bench;
  ::setenv("ZEDOD_BENCH_PLAN", "1", 1);
  PtyHost h("zedod_ask_panel_bench");
  if (h.ReadUntil("Esc dismiss").empty()) std::fprintf(stderr, "the plan did not open\n");
  h.Write("\x1b[B\x1b[B");  // "Continue editing": the notes
  if (h.ReadUntil("Esc back to options").empty()) std::fprintf(stderr, "notes did not open\n");
  std::string paste = "\x1b[200~";
  for (int i = 0; paste.size() < (1u << 20); ++i) paste += "line " + std::to_string(i) + "\n";
  paste += "\x1b[201~";
  h.Write(paste);
  h.ReadUntil("[Pasted text #1", 30000);
  h.Drain();
  std::vector<double> key_ms;
  std::vector<double> key_bytes;
  for (int i = 0; i < SmokeOr(100, 4); ++i) h.TimeKey("b", key_ms, key_bytes);
  ReportFigure("after a 1 MB paste into the notes, a typed character to written frame (median)",
               Median(key_ms), "ms", 8);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--host") return RunHost();
  zedod::cli::i18n::Set("en");
  size_t sink = 0;
  const double frame = FrameMs(zedod::bench::SmokeOr(2000, 3), sink);
  zedod::bench::ReportFigure("frame of a question with 50 options at 80x24 (median)", frame, "ms",
                             1);
  QuestionFigures();
  PlanFigures();
  return sink > 0 ? 0 : 1;
}
