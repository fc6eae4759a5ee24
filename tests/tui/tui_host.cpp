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
//   TUI_HOST_NOTIFIER  the desktop notifier program (given "--", the title and
//                      the body); unset: no notifications
//   TUI_HOST_PLAN_FILE starts the agent in plan mode with this plan file
//
// The permission, question and plan requests of a turn open their prompts.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "cli/i18n/i18n.h"
#include "cli/notify/notify.h"
#include "cli/tui/core/model.h"
#include "cli/tui/core/prompts.h"
#include "platform/termui/program.h"
#include "tui/test_app.h"

namespace core = zedod::cli::tui::core;
namespace termui = zedod::platform::termui;
namespace tuitest = zedod::tuitest;

namespace {

std::string Env(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// The program's own queue, as the prompts post to it.
class ProgramMessenger final : public core::Messenger {
 public:
  explicit ProgramMessenger(termui::Program& program) : program_(program) {}
  void Send(termui::Msg msg) override { program_.Send(std::move(msg)); }

 private:
  termui::Program& program_;
};

}  // namespace

int main() {
  if (const std::string lang = Env("TUI_HOST_LANGUAGE"); !lang.empty()) {
    zedod::cli::i18n::Set(lang);
  }
  tuitest::TestApp app({.gateway_url = Env("TUI_HOST_GATEWAY"),
                        .cwd = Env("TUI_HOST_CWD", "/work/project"),
                        .home = Env("TUI_HOST_HOME", "/home/me")});
  core::Model model(app);
  model.model_name = app.ModelDisplay();
  termui::Program program(model, termui::ProgramOptions{});
  app.SetMessenger(std::make_shared<ProgramMessenger>(program));
  std::unique_ptr<zedod::cli::notify::Notifier> notifier;
  if (const std::string prog = Env("TUI_HOST_NOTIFIER"); !prog.empty()) {
    zedod::cli::notify::NotifierOptions opts;
    opts.program = prog;
    opts.bell_fd = -1;
    notifier = std::make_unique<zedod::cli::notify::Notifier>(opts);
    app.Prompts().notify = [&notifier](std::string_view title, std::string_view body,
                                       std::string_view) { notifier->Send(title, body); };
  }
  model.prompts = &app.Prompts();
  if (const std::string plan = Env("TUI_HOST_PLAN_FILE"); !plan.empty()) {
    app.Agent().SetPlanMode(true);
    app.Agent().SetLastPlanFile(plan);
  }

  const std::string events_path = Env("TUI_HOST_EVENTS");
  app.SetEventSink([&program, events_path](const zedod::event::Event& e) {
    if (!events_path.empty()) {
      std::ofstream(events_path, std::ios::app) << zedod::event::GetType(e) << "\n";
    }
    program.Send(tuitest::AgentEventMsg{e});
  });
  if (const std::string prompt = Env("TUI_HOST_PROMPT"); !prompt.empty()) {
    if (auto st = app.StartRun(prompt); !st) {
      std::fprintf(stderr, "error: %s\n", st.error().What().c_str());
      return 1;
    }
  }
  const auto r = program.Run();
  app.Close();  // no event reaches the program once it is gone
  if (notifier) notifier->Shutdown();
  if (!r) {
    std::fprintf(stderr, "error: %s\n", r.error().What().c_str());
    return 1;
  }
  return 0;
}
