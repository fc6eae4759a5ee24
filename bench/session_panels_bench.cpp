// The session panels, each figure beside its goal:
//   - opening /rewind over a 2,000-turn history with 10,000 Edit, Write and
//     Read calls: the change summaries and the panel's first frame;
//   - one frame of the rewind and of the resume picker at 80x24;
//   - ↓ over a 5,000-line side answer, to the drawn frame;
//   - in a pseudo-terminal, the CPU the UI uses and the frames it writes
//     while an answered side question stays open.
// In process, on the panels the interactive session opens; the program runs
// itself with --host in the pseudo-terminal: the UI model with the side
// question's panel open, its answer brought as the session brings it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/tui/core/turn_changes.h"
#include "cli/tui/model/model.h"
#include "cli/tui/panel/render.h"
#include "cli/tui/panels/btw_panel.h"
#include "cli/tui/panels/resume_panel.h"
#include "cli/tui/panels/rewind_panel.h"
#include "fixed_app.h"
#include "fmt/format.h"
#include "platform/termui/keys.h"
#include "platform/termui/markdown.h"
#include "platform/termui/program.h"
#include "pty_host.h"
#include "smoke.h"

namespace core = zedod::cli::tui::core;
namespace termui = zedod::platform::termui;
namespace message = zedod::message;
using Clock = std::chrono::steady_clock;

namespace {

double MedianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double SinceMs(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

message::Message Msg(std::string_view role, std::string uuid) {
  message::Message m;
  m.role = std::string(role);
  m.uuid = std::move(uuid);
  return m;
}

// 2,000 prompts, each followed by five calls (Read, Edit, Edit, Write, Edit)
// on a 40-line file and their results.
void History(std::vector<message::Message>& messages,
             std::vector<zedod::checkpoint::Snapshot>& snapshots) {
  std::string file_text;
  std::string numbered;
  for (int l = 1; l <= 40; ++l) {
    file_text += fmt::format("line {}\\n", l);
    numbered += fmt::format("{:>6}\tline {}\n", l, l);
  }
  int id = 0;
  for (int turn = 0; turn < 2000; ++turn) {
    message::Message prompt = Msg(message::kRoleUser, fmt::format("p{}", turn));
    prompt.content.emplace_back(message::TextBlock{.text = "change it"});
    snapshots.push_back({.message_id = prompt.uuid, .user_prompt = "change it"});
    messages.push_back(std::move(prompt));
    const std::string path = fmt::format("/work/proj/src/file{}.cc", turn % 50);
    const std::pair<std::string, std::string> calls[] = {
        {"Read", R"({"file_path":")" + path + R"("})"},
        {"Edit",
         R"({"file_path":")" + path + R"(","old_string":"line 3\nline 4","new_string":"a\nb\nc"})"},
        {"Edit", R"({"file_path":")" + path + R"(","old_string":"line 9","new_string":"x"})"},
        {"Write", R"({"file_path":")" + path + R"(","content":")" + file_text + R"("})"},
        {"Edit", R"({"file_path":")" + path + R"(","old_string":"line 1","new_string":"y"})"},
    };
    for (const auto& [name, input] : calls) {
      const std::string use_id = fmt::format("tu{}", id++);
      message::Message call = Msg(message::kRoleAssistant, fmt::format("a{}", id));
      call.content.emplace_back(
          message::ToolUseBlock{.id = use_id, .name = name, .input = {input}});
      messages.push_back(std::move(call));
      message::Message result = Msg(message::kRoleUser, fmt::format("r{}", id));
      result.content.emplace_back(message::ToolResultBlock{
          .tool_use_id = use_id, .content = name == "Read" ? numbered : "ok"});
      messages.push_back(std::move(result));
    }
  }
}

constexpr std::string_view kSideQuestion = "where does the build keep its cache?";
// The answer's last line, plain text: the host has drawn it once it shows.
constexpr std::string_view kAnswerEnd = "kept between builds";

// The UI with an answered side question open, until it is killed: the panel
// opens waiting with its spinner running, then the answer arrives as the
// session's result message does, which stops the spinner.
int RunHost() {
  zedod::cli::i18n::Set("en");
  core::StaticAppInfo app = zedod::bench::FixedAppInfo();
  core::Model model(app);
  model.model_name = "Test Model";
  core::BtwPanelSpec spec;
  spec.history = {std::string(kSideQuestion)};
  spec.state = core::BtwPanelState::kLoading;
  model.active_panel = std::make_shared<core::BtwPanel>(std::move(spec));
  termui::Program program(model, termui::ProgramOptions{});
  std::jthread session([&program](std::stop_token stop) {
    program.Send(termui::Msg(core::BtwSpinnerStartMsg{}));
    // The answer comes a few spinner frames later.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (stop.stop_requested()) return;
    std::string answer =
        "## The build cache\n\nThe compiler cache lives in **`build/.ccache`**, one per "
        "worktree unless `CCACHE_DIR` names a shared one.\n\n";
    answer +=
        "| flavour | folder |\n|---|---|\n| test | `build/test` |\n| bench | `build/bench` |\n\n";
    answer += "- objects are keyed by their *preprocessed* source\n- ";
    answer += kAnswerEnd;
    answer += "\n";
    program.Send(termui::Msg(
        core::BtwResultMsg{.question = std::string(kSideQuestion), .answer = std::move(answer)}));
  });
  return program.Run() ? 0 : 1;
}

// The host's CPU and frames while the answered side question waits.
void IdleFigures() {
  using namespace zedod::bench;
  PtyHost h("zedod_session_panels_bench");
  if (h.ReadUntil(kAnswerEnd).find(kAnswerEnd) == std::string::npos) {
    std::fprintf(stderr, "the side answer did not show\n");
  }
  // Idle once the start-up has settled.
  std::this_thread::sleep_for(SmokeOr(std::chrono::seconds(2), std::chrono::seconds(0)));
  h.Drain();
  const PtyHost::Idle waiting = h.MeasureIdle(
      SmokeOr<std::chrono::milliseconds>(std::chrono::seconds(5), std::chrono::milliseconds(200)));
  ReportFigure("idle CPU with an answered side question open", waiting.cpu_percent, "%", 0);
  ReportFigure("frames written while the side answer waits", static_cast<double>(waiting.frames),
               "", 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--host") return RunHost();
  zedod::cli::i18n::Set("en");
  std::size_t sink = 0;

  std::vector<message::Message> messages;
  std::vector<zedod::checkpoint::Snapshot> snapshots;
  History(messages, snapshots);
  std::vector<double> open_ms;
  std::vector<double> rewind_frame_ms;
  for (int round = 0; round < zedod::bench::SmokeOr(7, 1); ++round) {
    const auto start = Clock::now();
    core::RewindPanelSpec spec;
    spec.changes = core::ComputeTurnChanges(messages, snapshots, "/work/proj");
    spec.snapshots = snapshots;
    const int n = static_cast<int>(snapshots.size());
    spec.choice = n;
    spec.max_visible = 4;
    spec.scroll_off = n - 3;
    core::RewindPanel panel(std::move(spec));
    sink += zedod::cli::tui::panel::RenderSpecPanel(panel, 80, 23).size();
    open_ms.push_back(SinceMs(start));
    for (int i = 0; i < 20; ++i) {
      const auto f = Clock::now();
      sink += zedod::cli::tui::panel::RenderSpecPanel(panel, 80, 23).size();
      rewind_frame_ms.push_back(SinceMs(f));
    }
  }

  std::vector<double> resume_frame_ms;
  {
    core::ResumePanelSpec spec;
    for (int i = 0; i < 20; ++i) {
      spec.sessions.push_back({.id = fmt::format("s{}", i),
                               .title = fmt::format("a session about topic {}", i),
                               .mod_time = std::chrono::system_clock::now()});
    }
    spec.max_visible = 5;
    core::ResumePanel panel(std::move(spec));
    for (int i = 0; i < 200; ++i) {
      const auto f = Clock::now();
      sink += zedod::cli::tui::panel::RenderSpecPanel(panel, 80, 23).size();
      resume_frame_ms.push_back(SinceMs(f));
    }
  }

  std::vector<double> down_ms;
  {
    std::string answer;
    for (int i = 0; i < 5000; ++i) answer += fmt::format("- item {} of the side answer\n", i);
    termui::MarkdownRenderer md(termui::UiMarkdownStyle(), 78);
    core::BtwPanelSpec spec;
    spec.history = {"what is in the list?"};
    spec.md_renderer = &md;
    core::BtwPanel panel(std::move(spec));
    panel.SetResponse(answer);
    sink += zedod::cli::tui::panel::RenderSpecPanel(panel, 80, 23).size();
    for (int i = 0; i < 200; ++i) {
      const auto f = Clock::now();
      (void)panel.Update(termui::KeyMsg{.type = termui::KeyType::kDown});
      sink += zedod::cli::tui::panel::RenderSpecPanel(panel, 80, 23).size();
      down_ms.push_back(SinceMs(f));
    }
  }

  std::printf("open /rewind over 2,000 turns and 10,000 calls, median: %.3f ms   goal <= 50 ms\n",
              MedianMs(open_ms));
  std::printf("rewind frame at 80x24, median: %.4f ms   goal <= 1 ms\n", MedianMs(rewind_frame_ms));
  std::printf("resume frame at 80x24, median: %.4f ms   goal <= 1 ms\n", MedianMs(resume_frame_ms));
  std::printf(
      "down over a 5,000-line side answer to the drawn frame, median: %.4f ms   goal <= 8 ms\n",
      MedianMs(down_ms));
  IdleFigures();
  return sink == 0 ? 1 : 0;
}
