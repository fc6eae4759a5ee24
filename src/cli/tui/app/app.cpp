// The App's plain answers: the accessors, what the header and status bar
// read, the session's counters, skills and plugin commands, notifications,
// and the hook-up to the UI program.
#include "cli/tui/app/app.h"

#include <cassert>

#include "base/log.h"
#include "base/path.h"
#include "cli/analytics/tracker.h"
#include "cli/tui/app/account.h"
#include "cli/tui/app/event_bridge.h"
#include "cli/tui/app/ui_queue.h"
#include "cli/tui/app/services.h"
#include "cli/tui/core/preferences.h"
#include "hook/hook.h"
#include "mcp/manager.h"
#include "message/utils.h"

namespace zedod::cli::tui::app {

App::App() = default;

App::~App() {
  if (svc_ && svc_->side_cancel) svc_->side_cancel();
  // An App that was never closed (a start that failed after NewApp) still
  // ends every thread that uses the agent before the agent goes.
  if (!closed_ && svc_) {
    App::Services& s = *svc_;
    StopHotReload();
    if (s.launcher) s.launcher->Shutdown();
    if (s.cron) s.cron->Stop();
    if (s.review) s.review->Stop();
    StopWechat();
    if (sender_) sender_->Stop();
    s.retired_pollers.clear();
    if (s.maintenance) s.maintenance->Stop();
    if (s.notifier) s.notifier->Shutdown();
    if (s.sweep.joinable()) s.sweep.join();
    if (mcp_manager_) (void)mcp_manager_->Close();
    if (s.sandbox) (void)s.sandbox->Close(base::Context::Background());
    s.slot->agent.store(nullptr);
  }
  // A background run that outlasted the launcher's bounded Shutdown reaches
  // the agent no more once this returns; the agent goes next.
  if (svc_ && svc_->background_parent) svc_->background_parent->Revoke();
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
  program.OnStop([svc = svc_.get()] {
    if (svc->side_cancel) svc->side_cancel();
  });
  sender_ = UISender::Start(program);
  if (prompts_.checker) prompts_.checker->SetProgram(sender_);
  if (prompts_.plan) prompts_.plan->SetSender(sender_);
  if (prompts_.question) prompts_.question->SetSender(sender_);
  if (bridge_) bridge_->Attach(sender_);
  // The direct Anthropic mode has no account workspace to choose, so what
  // the choice starts starts here: the scheduler, and the resume picker or
  // the stored conversation's replay. Queued now, handled once the program
  // runs.
  if (direct_anthropic_) {
    StartCronScheduler();
    if (want_resume_picker_) {
      sender_->Send(platform::termui::Msg(core::ShowResumePickerMsg{}));
    } else if (HasStoredConversation()) {
      sender_->Send(platform::termui::Msg(core::ResumeStartMsg{}));
    }
  }
}

void App::HandleEvent(const event::Event& e) {
  if (bridge_) bridge_->HandleEvent(e);
  if (const auto* u = std::get_if<event::UsageUpdateEvent>(&e); u != nullptr && account_) {
    account_->UpdateTokenUsage(u->input_tokens, u->output_tokens, u->cache_read_input_tokens,
                               u->cache_creation_input_tokens);
  }
}

void App::SendAsync(platform::termui::Msg msg) {
  if (!sender_) return;
  // The UI thread returns its messages as commands: a post from it could
  // wait on the queue only it empties.
  assert(!sender_->OnUIThread());
  if (sender_->OnUIThread()) {
    sender_->SendFromUIThread(std::move(msg));
    return;
  }
  sender_->Send(std::move(msg));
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
  RebuildSessionABChains(id);
}

std::vector<std::string> App::AgentDefNames() const { return svc_->agent_def_names; }

bool App::CronStarted() const { return svc_->cron.has_value(); }

int64_t App::WorkspaceID() const {
  const auto& ws = account_ ? account_->CurrentWorkspace() : std::nullopt;
  return ws ? ws->id : 0;
}

void App::SetUser(const auth::UserInfo& user) { account_->SetUserInfo(user); }

void App::RecordLoginEvents(bool just_logged_in, std::string_view mode) {
  account_->RecordLoginEvents(just_logged_in, mode);
}

// ---- AppInfo ----

std::string App::EffortLabel() const {
  return core::EffortLabelForModel(ModelID(), thinking_effort_);
}

std::string App::WorkspaceName() const { return account_->WorkspaceName(); }
std::string App::UserDisplay() const { return account_->UserDisplay(); }
std::string App::CreditsText() const { return account_->CreditsText(); }
std::string App::GitBranch() const { return account_->GitBranch(); }
std::string App::EditLastQueuedKey() const { return edit_last_queued_key_; }

void App::TrackEvent(std::string_view name) { account_->TrackEvent(name); }

// ---- TurnHost: session facts ----

bool App::CreditsExhausted() const { return account_->CreditsExhausted(); }
std::string App::CreditsPurchaseURL() const { return account_->CreditsPurchaseURL(); }

std::optional<core::SkillInfo> App::FindSkill(std::string_view name) const {
  if (auto s = skill::Match(svc_->skills, name)) {
    return core::SkillInfo{s->name, s->content, s->context, s->description};
  }
  return std::nullopt;
}

namespace {

core::PluginCommandInfo PluginInfoOf(const pluginio::PluginCommand& c) {
  return core::PluginCommandInfo{c.name, c.plugin_name, c.content, c.description};
}

}  // namespace

core::PluginCommandLookup App::LookupPluginCommand(std::string_view name) const {
  core::PluginCommandLookup out;
  if (!svc_->plugin_command_reg) {
    // Before the plugins are integrated only a qualified name finds one.
    for (const auto& c : svc_->plugin_commands) {
      if (c.name == name) {
        out.match = PluginInfoOf(c);
        break;
      }
    }
    return out;
  }
  const command::LookupResult r = svc_->plugin_command_reg->Lookup(name);
  if (r.match) {
    if (const auto* c = std::any_cast<pluginio::PluginCommand>(&r.match->payload)) {
      out.match = PluginInfoOf(*c);
    }
  }
  for (const command::PluginEntry& e : r.disambig) {
    if (const auto* c = std::any_cast<pluginio::PluginCommand>(&e.payload)) {
      out.ambiguous.push_back(PluginInfoOf(*c));
    }
  }
  return out;
}

std::vector<core::SkillSummary> App::SkillSummaries() const {
  std::vector<core::SkillSummary> out;
  out.reserve(svc_->skills.size());
  for (const auto& s : svc_->skills) out.push_back({s.name, s.description, s.hidden});
  return out;
}

std::vector<core::PluginCommandSummary> App::PluginCommandSummaries() const {
  std::vector<core::PluginCommandSummary> out;
  out.reserve(svc_->plugin_commands.size());
  for (const auto& c : svc_->plugin_commands) {
    out.push_back({c.name, c.description, c.aliases.value_or(std::vector<std::string>{})});
  }
  return out;
}

void App::Notify(std::string_view title, std::string_view body) {
  if (!svc_->notifier) svc_->notifier = std::make_unique<notify::Notifier>(notify::NotifierOptions{});
  svc_->notifier->Send(title, body);
}

bool App::ShouldNotify(std::string_view hook_type, std::string_view title,
                       std::string_view body) {
  return account_->ShouldNotify(hook_type, title, body);
}

// ---- the session's counters ----

void App::RecordUserMessage() { account_->RecordUserMessage(); }
void App::RecordRunCompleted() { account_->RecordRunCompleted(); }
void App::RecordInterruption() { account_->RecordInterruption(); }

// ---- ServiceHost ----

void App::SetGitBranch(std::string branch) { account_->SetGitBranch(std::move(branch)); }
platform::termui::Cmd App::RefreshGitBranchCmd() { return account_->RefreshGitBranchCmd(); }
void App::InitCredits(const core::CreditsBalance& b) { account_->InitCredits(b); }
void App::UpdateCredits(const core::CreditsBalance& b) { account_->UpdateCredits(b); }
platform::termui::Cmd App::WaitForCredits() { return account_->WaitForCredits(); }
tips::Manager* App::TipsManager() { return account_->TipsManager(); }
void App::SetUserInfo(const core::UserInfo& info) { account_->SetUserInfo(info); }
void App::RecordWorkspacePageShown() { account_->RecordWorkspacePageShown(); }
void App::AnalyzeIntent(std::string_view text) { account_->AnalyzeIntent(text); }

// ---- WorkspaceHost ----

base::Result<std::string> App::Token() const { return token_source_(); }
std::unique_ptr<voice::Recorder> App::NewRecorder() { return std::make_unique<voice::Recorder>(); }
const auth::AccountAPI& App::Account() const { return *svc_->account_api; }
platform::termui::Cmd App::SetWorkspace(const auth::Workspace& ws) {
  return account_->SetWorkspace(ws);
}
void App::TrackWorkspaceSelected(std::string_view source) {
  account_->RecordWorkspaceSelected(source);
}
bool App::HasStoredConversation() const { return agent_ && !agent_->Messages().empty(); }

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
