// The interactive UI model on the real terminal, for tests and benchmarks in
// a pseudo-terminal or tmux: the header, the framed input box and the status
// bar over the test application (test_app.h), whose agent talks to a
// loopback gateway. Ctrl+C twice quits, as in the program.
//
// Environment:
//   TUI_HOST_LANGUAGE  "en" or "zh": the catalogue's language
//   TUI_HOST_GATEWAY   the gateway's base URL the agent's model calls go to
//   TUI_HOST_CWD       the project folder shown and worked in ("/work/project")
//   TUI_HOST_HOME      the home folder shown as "~" ("/home/me")
//   TUI_HOST_PROMPT    a prompt the agent runs once at start
//   TUI_HOST_EVENTS    a file each agent event's type is appended to, a line
//                      each, as the event reaches the UI
//   TUI_HOST_NOTIFY    the program desktop notifications run ("--", title,
//                      body); none: not run
//   TUI_HOST_CREDITS   "exhausted": the session's credits are used up
//   TUI_HOST_PLAN_FILE starts the agent in plan mode with this plan file
//   TUI_HOST_RESUME    "1": resumes a stored exchange (replayed, then the run
//                      continues)
//   TUI_HOST_ALLOW     an allow rule the session starts with ("Bash": shell
//                      commands run without asking)
//   TUI_HOST_CRON      a prompt queued with the agent as the scheduler queues
//                      it ("cron"), before the UI starts
//   TUI_HOST_WORKTREE  the session runs in this git worktree: exiting asks
//                      whether to delete it
//   TUI_HOST_EXIT_FILE receives "delete" or "keep" when the program ends in
//                      a worktree session
//
// The log goes to <home>/.zedod/log/cli.log while the UI runs, as in the
// program.
//
// A prompt typed and sent with Enter runs a turn; the agent's events reach
// the UI through the session's event bridge and UI queue (cli/tui/app), and
// its permission, question and plan requests open their prompts.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/app/event_bridge.h"
#include "cli/tui/app/ui_queue.h"
#include "cli/tui/conversation/helpers.h"
#include "cli/tui/core/model.h"
#include "cli/tui/core/prompts.h"
#include "cli/tui/core/tui_log.h"
#include "platform/termui/program.h"
#include "tui/test_app.h"

namespace core = zedod::cli::tui::core;
namespace tuiapp = zedod::cli::tui::app;
namespace termui = zedod::platform::termui;
namespace tuitest = zedod::tuitest;

namespace {

std::string Env(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

}  // namespace

int main() {
  if (const std::string lang = Env("TUI_HOST_LANGUAGE"); !lang.empty()) {
    zedod::cli::i18n::Set(lang);
  }
  std::vector<std::string> allow;
  if (std::string rule = Env("TUI_HOST_ALLOW"); !rule.empty()) allow.push_back(std::move(rule));
  tuitest::TestApp app({.gateway_url = Env("TUI_HOST_GATEWAY"),
                        .cwd = Env("TUI_HOST_CWD", "/work/project"),
                        .home = Env("TUI_HOST_HOME", "/home/me"),
                        .credits_exhausted = Env("TUI_HOST_CREDITS") == "exhausted",
                        .notify_program = Env("TUI_HOST_NOTIFY"),
                        .allow_rules = allow,
                        .session_dir = Env("TUI_HOST_RESUME") == "1"
                                           ? Env("TUI_HOST_HOME", "/home/me") + "/sessions"
                                           : std::string()});
  core::Model model(app);
  model.model_name = app.ModelDisplay();
  model.turn_host = &app;
  model.shell = &app.Shell();
  core::WorktreeSession worktree{Env("TUI_HOST_WORKTREE")};
  if (!worktree.path.empty()) model.worktree = &worktree;
  zedod::cli::tui::conversation::SetComponentSettings({.working_dir = app.Cwd()});
  termui::Program program(model, termui::ProgramOptions{});
  const std::shared_ptr<tuiapp::UISender> sender = tuiapp::UISender::Start(program);
  tuiapp::EventBridge bridge(app.Cwd(), [&app] { return app.Agent().PendingSummaryWindow(); });
  bridge.Attach(sender);
  app.SetMessenger(sender);
  app.SetTurnEnd([&sender] { sender->Flush(); });
  model.prompts = &app.Prompts();
  model.services = &app;
  if (const std::string plan = Env("TUI_HOST_PLAN_FILE"); !plan.empty()) {
    app.Agent().SetPlanMode(true);
    app.Agent().SetLastPlanFile(plan);
  }

  const std::string events_path = Env("TUI_HOST_EVENTS");
  app.SetEventSink([&bridge, events_path](const zedod::event::Event& e) {
    if (!events_path.empty()) {
      std::ofstream(events_path, std::ios::app) << zedod::event::GetType(e) << "\n";
    }
    bridge.HandleEvent(e);
  });
  // A resumed session: an earlier exchange and an unanswered prompt, replayed
  // into the scrollback before the run continues.
  if (Env("TUI_HOST_RESUME") == "1") {
    const std::vector<std::pair<std::string_view, std::string>> earlier = {
        {zedod::message::kRoleUser, "what did we do before?"},
        {zedod::message::kRoleAssistant, "We replayed the earlier exchange."},
        {zedod::message::kRoleUser, "carry on please"}};
    for (const auto& [role, text] : earlier) {
      if (auto st = app.AppendMessage(role, text, ""); !st) {
        std::fprintf(stderr, "error: %s\n", st.error().What().c_str());
        return 1;
      }
    }
    program.Send(termui::Msg(core::ResumeStartMsg{}));
  }
  // A turn started outside the UI (its events still reach the blocks).
  if (const std::string prompt = Env("TUI_HOST_PROMPT"); !prompt.empty()) {
    if (auto st = app.StartRun(prompt); !st) {
      std::fprintf(stderr, "error: %s\n", st.error().What().c_str());
      return 1;
    }
  }
  if (const std::string cron = Env("TUI_HOST_CRON"); !cron.empty()) {
    app.Agent().EnqueueUserInput("cron", cron);
  }
  const std::function<void()> restore_log = core::SetupTUILog(app.HomeDir());
  zedod::base::log::Info("tui host started");
  const auto r = program.Run();
  restore_log();
  sender->Stop();  // before the program goes: what is posted from now on is dropped
  app.Close();
  if (const std::string exit_file = Env("TUI_HOST_EXIT_FILE");
      !exit_file.empty() && model.worktree != nullptr) {
    std::ofstream(exit_file) << (worktree.delete_on_exit ? "delete" : "keep");
  }
  if (!r) {
    std::fprintf(stderr, "error: %s\n", r.error().What().c_str());
    return 1;
  }
  return 0;
}
