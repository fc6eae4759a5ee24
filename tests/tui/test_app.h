// TestApp: the interactive application as the UI tests see it. It answers
// the narrow view the UI model reads (core::AppInfo) with fixed values, and
// owns a real agent (the model router, the local file system and shell, the
// built-in tools) whose model calls go to a loopback gateway, so a UI test
// can run a turn end to end without the account, settings or session store
// of the real program.
//
//   fakegateway::FakeGateway gw;
//   gw.Enqueue(...);
//   TestApp app({.gateway_url = gw.BaseUrl(), .cwd = dir, .home = home});
//   app.SetEventSink([&](const event::Event& e) { program.Send(AgentEventMsg{e}); });
//   app.StartRun("say hello");
//
// The agent asks through the UI: its permission engine (default mode, the
// options' allow rules) falls back on the app's permission checker, and the plan and
// question tools wait on the app's handlers; Prompts() is what the UI model
// needs of them. The engine saves rules meant to last into the settings
// files under the project folder and the home.
//
// It is also the UI's turn host (core::TurnHost): typed prompts run turns
// on the toolkit's worker, and every desktop notification (a turn's end, a
// prompt waiting on the user) is recorded and sent through Notify.
//
// THREAD-SAFETY: the AppInfo calls come from the UI thread; StartRun,
// CancelRun, WaitRun and Close from any one thread at a time. A turn runs on
// a thread the app owns; the event sink and the event record are called and
// filled there. Events() may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/notify/notify.h"
#include "cli/tui/core/app_info.h"
#include "cli/tui/core/prompts.h"
#include "cli/tui/core/service_host.h"
#include "cli/tui/core/turn_host.h"
#include "event/event.h"
#include "platform/termui/msg.h"

namespace zedod::tuitest {

// An agent event, posted to the UI program as it arrives.
struct AgentEventMsg {
  event::Event event;
};

struct TestAppOptions {
  std::string gateway_url;  // the loopback gateway's base URL
  std::string cwd;          // the project folder the tools work in
  std::string home;         // a temporary home
  std::string model = "anthropic/claude-sonnet-4-5";
  std::string model_display = "Test Model";
  std::string git_branch = "main";
  int context_window = 200000;
  // The session facts a submitted prompt depends on.
  bool credits_exhausted = false;
  std::string credits_url = "https://account.example.com/workspace/ws1?tab=credits";
  std::string session_title;
  std::vector<cli::tui::core::SkillInfo> skills;
  std::vector<cli::tui::core::PluginCommandInfo> plugin_commands;
  // The program the desktop notifications run ("--", title, body); empty:
  // notifications are only recorded.
  std::string notify_program;
  // Allow rules the session starts with, as if given on the command line
  // (such as "Bash"); other calls that need it are asked through the UI.
  std::vector<std::string> allow_rules;
  // The folder the session log is kept in (a real session store, so a
  // resumed run reads it back); empty: nothing is stored.
  std::string session_dir;
};

class TestApp final : public cli::tui::core::AppInfo,
                      public cli::tui::core::TurnHost,
                      public cli::tui::core::ServiceHost {
 public:
  explicit TestApp(TestAppOptions options);
  // Cancels a running turn and joins its thread.
  ~TestApp() override;
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  // Receives each event on the turn's thread, after it is recorded. Set
  // before the first turn.
  void SetEventSink(event::EventSink sink) { sink_ = std::move(sink); }

  // Starts one turn with `prompt`; an error while a turn runs.
  base::Status StartRun(std::string prompt);
  void CancelRun();
  // Waits up to `timeout` for the running (or last) turn to end: its
  // result, or nothing on timeout or when no turn was started.
  std::optional<base::Status> WaitRun(std::chrono::milliseconds timeout);
  // Cancels a running turn and joins its thread; the sink is not called
  // afterwards.
  void Close();

  // Every event of every turn so far, in order.
  std::vector<event::Event> Events() const;
  agent::Agent& Agent() { return *agent_; }
  // The prompts' side of the app, for Model::prompts.
  cli::tui::core::PromptServices& Prompts() { return prompts_; }
  // Sets the UI queue the checker and handlers post to; before the UI runs.
  void SetMessenger(std::shared_ptr<cli::tui::core::Messenger> messenger);
  // Runs on the turn's thread at the end of every turn, before RunTurn and
  // ResumeRun return: the host flushes its UI queue there, so the end of
  // the turn reaches the UI after the turn's own messages.
  void SetTurnEnd(std::function<void()> fn) { turn_end_ = std::move(fn); }
  const std::string& ModelDisplay() const { return options_.model_display; }
  // The session's shell, for the UI's local shell mode.
  aio::Shell& Shell() { return *shell_; }

  std::string Version() const override { return "1.0.0"; }
  std::string InstallMethod() const override { return "test"; }
  std::string ModelID() const override { return options_.model; }
  std::string ThinkingEffort() const override { return ""; }
  std::string EffortLabel() const override { return ""; }
  int ContextWindow() const override { return options_.context_window; }
  int EstimateContextTokens() const override { return 0; }
  std::string Cwd() const override { return options_.cwd; }
  std::string HomeDir() const override { return options_.home; }
  std::string WorkspaceName() const override { return ""; }
  std::string UserDisplay() const override { return ""; }
  std::string APIKeyDisplay() const override { return ""; }
  std::string CreditsText() const override { return ""; }
  std::string GitBranch() const override { return options_.git_branch; }
  std::string EditLastQueuedHint() const override { return ""; }
  void TrackEvent(std::string_view) override {}

  // The session side of the UI's run control: turns run on the toolkit's
  // worker thread, one at a time.
  base::Status RunTurn(std::vector<message::ContentBlock> blocks) override;
  base::Status RunNextAsyncInput() override;
  void CancelTurn() override;
  std::string SendInterject(std::string text, std::vector<message::ContentBlock> images) override;
  void RejectPendingInterjects(std::string_view reason) override;
  std::vector<message::Message> Messages() const override;
  int64_t TurnCount() const override;
  bool CreditsExhausted() const override { return options_.credits_exhausted; }
  std::string CreditsPurchaseURL() const override { return options_.credits_url; }
  std::string SessionTitle() const override { return options_.session_title; }
  bool InWorktree() const override { return false; }
  std::optional<cli::tui::core::SkillInfo> FindSkill(std::string_view name) const override;
  cli::tui::core::PluginCommandLookup LookupPluginCommand(std::string_view name) const override;
  void Notify(std::string_view title, std::string_view body) override;
  bool ShouldNotify(std::string_view, std::string_view, std::string_view) override {
    return true;  // no hooks in the test application
  }
  void RecordUserMessage() override {}
  void RecordRunCompleted() override {}
  void RecordInterruption() override {}

  // ServiceHost: a resumed conversation replays the agent's messages and
  // continues its run; forked-skill and fork messages go to the agent.
  std::vector<message::Message> LoadedMessages() const override { return Messages(); }
  base::Status ResumeRun() override;
  base::Status AppendMessage(std::string_view role, std::string text,
                             std::string_view reminder_source) override;
  // Every notification so far as "title|body".
  std::vector<std::string> Notifications() const;

  // A side question on a worker thread: the agent answers `question` over
  // its conversation as it stands (nothing is added to it), yielding
  // BtwResultMsg with the question, the answer or the failure. Close()
  // cancels a question still waiting for the model.
  platform::termui::Cmd SideQuestionCmd(std::string question);

 private:
  void OnEvent(const event::Event& e);

  TestAppOptions options_;
  cli::tui::core::PromptServices prompts_;
  event::EventSink sink_;
  std::function<void()> turn_end_;  // set before the UI runs
  std::unique_ptr<agent::Agent> agent_;
  std::shared_ptr<aio::Shell> shell_;

  mutable std::mutex mu_;  // guards events_, done_, result_, cancel_, notifications_
  std::condition_variable cv_;
  std::vector<event::Event> events_;
  bool done_ = true;
  std::optional<base::Status> result_;
  base::CancelFunc cancel_;
  std::vector<std::string> notifications_;
  std::unique_ptr<cli::notify::Notifier> notifier_;
  // Side questions run under this context until Close().
  base::Context side_ctx_ = base::Context::Background();
  base::CancelFunc side_cancel_;
  std::jthread turn_;  // the running or last turn; only the caller's thread touches it
};

}  // namespace zedod::tuitest
