// The App's plain answers: the accessors, what the header and status bar
// read, the session's counters, skills and plugin commands, notifications,
// and the hook-up to the UI program.
#include "cli/tui/app/app.h"

#include "base/log.h"
#include "base/path.h"
#include "cli/analytics/tracker.h"
#include "cli/tui/app/services.h"
#include "hook/hook.h"
#include "message/utils.h"

namespace zedod::cli::tui::app {
namespace {

// The program's own inbound channel, standing in for the UI queue.
class ProgramSender final : public core::Messenger {
 public:
  explicit ProgramSender(platform::termui::Program& program) : program_(program) {}
  void Send(platform::termui::Msg msg) override { program_.Send(std::move(msg)); }

 private:
  platform::termui::Program& program_;
};

}  // namespace

App::App() = default;

App::~App() {
  if (svc_ && svc_->side_cancel) svc_->side_cancel();
  // The applier writes through the sandbox's shell, and the sandbox asks the
  // engine about hosts: the engine lets go of the applier so that neither
  // keeps the other alive.
  if (perm_engine_) {
    perm_engine_->SetPermissionUpdateApplier(nullptr);
    perm_engine_->SetPermissionUpdateHook(nullptr);
  }
}

void App::SetProgram(platform::termui::Program& program) {
  program_ = &program;
  sender_ = std::make_shared<ProgramSender>(program);
  if (prompts_.checker) prompts_.checker->SetProgram(sender_);
  if (prompts_.plan) prompts_.plan->SetSender(sender_);
  if (prompts_.question) prompts_.question->SetSender(sender_);
}

void App::HandleEvent(const event::Event& e) { (void)e; }

void App::SendAsync(platform::termui::Msg msg) {
  if (sender_) sender_->Send(std::move(msg));
}

std::string App::SessionID() const {
  std::lock_guard lock(session_mu_);
  return session_id_;
}

void App::OnSessionChanged(const std::string& id) {
  {
    std::lock_guard lock(session_mu_);
    session_id_ = id;
  }
  if (svc_->router) svc_->router->SetHeader("X-Session-ID", id);
}

std::vector<std::string> App::AgentDefNames() const { return svc_->agent_def_names; }

bool App::CronStarted() const { return svc_->cron.has_value(); }

int64_t App::WorkspaceID() const { return 0; }

// ---- AppInfo ----

std::string App::EffortLabel() const { return thinking_effort_; }

int App::EstimateContextTokens() const {
  if (!agent_) return 0;
  return static_cast<int>(message::EstimateMessageTokens(agent_->Messages()));
}

std::string App::WorkspaceName() const { return {}; }
std::string App::UserDisplay() const { return {}; }
std::string App::CreditsText() const { return {}; }
std::string App::EditLastQueuedHint() const { return {}; }

void App::TrackEvent(std::string_view name) {
  if (tracker_) tracker_->Track(name, analytics::Props::object());
}

// ---- TurnHost: session facts ----

bool App::CreditsExhausted() const { return false; }
std::string App::CreditsPurchaseURL() const { return {}; }

std::optional<core::SkillInfo> App::FindSkill(std::string_view name) const {
  for (const auto& s : svc_->skills) {
    if (s.name == name) return core::SkillInfo{s.name, s.content, s.context};
  }
  return std::nullopt;
}

core::PluginCommandLookup App::LookupPluginCommand(std::string_view name) const {
  core::PluginCommandLookup out;
  std::vector<core::PluginCommandInfo> bare;
  for (const auto& c : svc_->plugin_commands) {
    core::PluginCommandInfo info{c.name, c.plugin_name, c.content};
    if (c.name == name) {
      out.match = std::move(info);
      return out;
    }
    const size_t colon = c.name.rfind(':');
    if (colon != std::string::npos && c.name.substr(colon + 1) == name) {
      bare.push_back(std::move(info));
    }
  }
  if (bare.size() == 1) {
    out.match = std::move(bare.front());
  } else if (bare.size() > 1) {
    std::sort(bare.begin(), bare.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    out.ambiguous = std::move(bare);
  }
  return out;
}

void App::Notify(std::string_view title, std::string_view body) {
  if (!svc_->notifier) svc_->notifier = std::make_unique<notify::Notifier>(notify::NotifierOptions{});
  svc_->notifier->Send(title, body);
}

bool App::ShouldNotify(std::string_view hook_type, std::string_view title,
                       std::string_view body) {
  if (!agent_ || agent_->Hooks() == nullptr) return true;
  hook::Input input;
  input.notification_type = std::string(hook_type);
  input.title = std::string(title);
  input.message = std::string(body);
  const hook::MergedOutput out =
      agent_->Hooks()->RunFull(ctx_, hook::kNotification, std::move(input));
  return out.decision != "block";
}

// ---- the session's counters ----

void App::RecordUserMessage() {
  std::lock_guard lock(metrics_mu_);
  ++totals_.user_messages;
  if (last_run_completed_) {
    totals_.response_times_ms.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                              *last_run_completed_)
            .count());
    last_run_completed_.reset();
  }
}

void App::RecordRunCompleted() {
  std::lock_guard lock(metrics_mu_);
  last_run_completed_ = std::chrono::steady_clock::now();
}

void App::RecordInterruption() {
  std::lock_guard lock(metrics_mu_);
  ++totals_.user_interruptions;
}

SessionCounters App::Totals() const {
  std::lock_guard lock(metrics_mu_);
  return totals_;
}

// ---- ServiceHost ----

base::Status App::AppendMessage(std::string_view role, std::string text,
                                std::string_view reminder_source) {
  message::Message m;
  m.role = std::string(role);
  m.content.emplace_back(
      message::TextBlock{.text = std::move(text), .reminder_source = std::string(reminder_source)});
  return agent_->AppendMessage(std::move(m));
}

platform::termui::Cmd App::SideQuestionCmd(std::string question) {
  // The agent outlives the command: the toolkit joins its workers before
  // the entry closes the App, and Close ends a call still waiting.
  return [this, ctx = svc_->side_ctx, question = std::move(question)] {
    core::BtwResultMsg msg{.question = question};
    auto answer = agent_->AskSideQuestion(ctx, question);
    if (answer) {
      msg.answer = std::move(*answer);
    } else {
      msg.err = answer.error();
    }
    return platform::termui::Msg(std::move(msg));
  };
}

}  // namespace zedod::cli::tui::app
