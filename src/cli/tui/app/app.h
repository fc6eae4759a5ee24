// The interactive session: one App per process, built by NewApp before the
// terminal UI exists, owning every service a session in a terminal uses
// (settings, permission engine and its auto-mode reviewer, model router,
// sandbox, project stores, cron, skills, sub-agents, plugins, MCP servers,
// analytics and metrics) and, last, the agent. The UI model reads it as its
// AppInfo, runs turns through it as its TurnHost, reaches the session's
// services through it as its ServiceHost and its background tasks as its
// BackgroundTaskHost.
//
// Life: the process entry calls NewApp, sets what it knows after it (the
// preselected workspace, the resume picker, tracing, the worktree), builds
// the UI model with NewModel and the program around it, calls SetProgram
// once, runs the program, and calls Close once after the program ended.
//
// THREAD-SAFETY: NewApp, SetProgram and Close run on the main thread; the
// AppInfo, ServiceHost and most TurnHost calls on the UI thread; RunTurn,
// RunNextAsyncInput and ResumeRun on toolkit worker threads, one turn at a
// time, while CancelTurn and the interjection calls may come from the UI
// thread. HandleEvent and the posts into the UI queue come from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/auth/account_api.h"
#include "cli/auth/auth.h"
#include "cli/remotecontrol/wechat/state.h"
#include "cli/session/folder.h"
#include "cli/tui/composer/voice.h"
#include "cli/tui/core/app_info.h"
#include "cli/tui/core/bg_tasks.h"
#include "cli/tui/core/info_host.h"
#include "cli/tui/core/plugin_host.h"
#include "cli/tui/core/preference_host.h"
#include "cli/tui/core/service_host.h"
#include "cli/tui/core/session_host.h"
#include "cli/tui/core/turn_host.h"
#include "cli/tui/core/workspace.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/prompts.h"
#include "config/load.h"
#include "config/settings.h"
#include "event/event.h"
#include "permission/engine.h"
#include "platform/termui/program.h"
#include "provider/metrics.h"
#include "provider/model_config.h"
#include "subagent/definition.h"

namespace zedod::cli::analytics {
class Tracker;
}
namespace zedod::cli::localenv {
class BackgroundLauncher;
class FS;
class SessionStore;
class TaskStore;
}  // namespace zedod::cli::localenv
namespace zedod::cli::cronintegration {
class Scheduler;
}
namespace zedod::cli::sandboxio {
class Service;
}
namespace zedod::mcp {
class Manager;
}
namespace zedod::cli::memoryreview {
class ReviewLaunch;
}
namespace zedod::env {
class SchedulerStore;
class Shell;
}  // namespace zedod::env
namespace zedod::skill {
class Loader;
}

namespace zedod::cli::tui::app {

class EventBridge;
class SessionAccount;
class UISender;

// What the process entry hands NewApp.
struct AppOptions {
  std::string version;         // the build's version ("dev", "preview-…", "1.2.3")
  std::string install_method;  // "" when unknown
  std::optional<auth::AuthResult> auth;  // the account as established; none: the stored login
  std::string anthropic_api_key;         // the direct Anthropic mode's key; empty otherwise
  std::string resume_id;                 // the session to resume; empty: a new one
  bool bypass = false;                   // start in bypass mode when the settings allow it
  // The --permission-mode value (one of the five modes, or empty: the
  // settings' mode); bypass only when the settings allow it, and `bypass`
  // wins over it.
  std::string permission_mode;
  int64_t context_window = 0;            // from the command line; 0 or less: the model's
  std::vector<std::string> plugin_dirs;  // plugins loaded for this session only
  // The answer to the folder-trust question (or the stored one): an
  // untrusted folder's widening entries are ignored and its MCP servers are
  // not started.
  config::FolderTrust folder_trust = config::FolderTrust::kTrusted;

  // Overrides for tests; empty: the process's own.
  std::string home;
  std::string cwd;
  std::string api_base_url;  // the backend's base URL; empty: the stored login's
  std::shared_ptr<analytics::Tracker> tracker;        // null: analytics::New
  std::shared_ptr<provider::MetricSink> metric_sink;  // null: metrics::New
  // How long Close waits for the memory and suggestion drains together.
  std::chrono::nanoseconds drain_limit = std::chrono::seconds(30);
};

// A server left out at start, with why and what to do about it.
struct McpStartupSkip {
  std::string name;
  std::string error;
  std::string hint;
};

class App final : public core::AppInfo,
                  public core::TurnHost,
                  public core::ServiceHost,
                  public core::SessionHost,
                  public core::WorkspaceHost,
                  public core::ModeHost,
                  public core::VoiceHost,
                  public core::BackgroundTaskHost,
                  public core::InfoHost,
                  public core::SandboxHost,
                  public core::PreferenceHost,
                  public core::PluginHost {
 public:
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Connects the session to the UI program: creates the UI queue and makes
  // it the messenger of the permission checker and of the plan and question
  // handlers, and attaches the event bridge. Once, before the program runs.
  void SetProgram(platform::termui::Program& program);
  // Ends the session's services, in order; reports nothing. Once, after the
  // program ended.
  void Close();

  // ---- what the process entry sets after NewApp and reads at the end ----
  void SetPreselectedWorkspaceID(int64_t id) { preselected_workspace_id_ = id; }
  int64_t PreselectedWorkspaceID() const override { return preselected_workspace_id_; }
  void SetResumePicker(bool want) { want_resume_picker_ = want; }
  bool WantResumePicker() const { return want_resume_picker_; }
  // The signed-in user and the login's events, before the UI starts.
  void SetUser(const auth::UserInfo& user);
  void RecordLoginEvents(bool just_logged_in, std::string_view mode);
  void SetFlushTraces(std::function<void()> flush) { flush_traces_ = std::move(flush); }
  void SetOtelEndpoint(std::string endpoint) { otel_endpoint_ = std::move(endpoint); }
  const std::string& OtelEndpoint() const { return otel_endpoint_; }
  void SetWorktreePath(std::string path) { worktree_.path = std::move(path); }
  const std::string& WorktreePath() const { return worktree_.path; }
  bool WorktreeDelete() const { return worktree_.delete_on_exit; }
  std::string SessionID() const;
  // Printed on standard error before the UI starts; empty when none.
  const std::string& SandboxStartupNotice() const { return sandbox_startup_notice_; }
  const std::string& FileStartupNotice() const { return file_startup_notice_; }
  // The auto-mode reviewer left off in direct mode: the user's endpoint
  // serves none of its models. Empty otherwise.
  const std::string& ReviewerStartupNotice() const { return reviewer_startup_notice_; }
  // The stored model left for one the direct mode's endpoint serves. Empty
  // otherwise.
  const std::string& ModelStartupNotice() const { return model_startup_notice_; }
  const std::vector<McpStartupSkip>& McpStartupSkips() const { return mcp_startup_skips_; }

  // ---- plain accessors ----
  bool APIKeyMode() const { return api_key_mode_; }
  const auth::TokenSource& TokenSource() const { return token_source_; }
  const std::string& ModelName() const { return model_name_; }
  const std::string& Title() const { return session_title_; }
  const base::Context& AppContext() const { return ctx_; }
  agent::Agent& Agent() { return *agent_; }
  permission::Engine& PermEngine() { return *perm_engine_; }
  core::PromptServices& Prompts() { return prompts_; }
  env::Shell& Shell() { return *shell_; }
  core::WorktreeSession& Worktree() { return worktree_; }
  analytics::Tracker& Tracker() { return *tracker_; }
  mcp::Manager* McpManager() const { return mcp_manager_.get(); }
  // The sub-agent definitions offered to the agent, built-ins first.
  std::vector<std::string> AgentDefNames() const;
  // The summarizer's output limit and model; 0 and empty without one.
  int SummarizerMaxTokens() const;
  std::string SummarizerModel() const;
  bool HasCompactor() const { return has_compactor_; }
  const std::string& MemoryGlobalDir() const override { return memory_global_dir_; }
  const std::string& MemoryProjectDir() const override { return memory_project_dir_; }
  bool CronStarted() const;

  // Starts the cron scheduler, once per App: later calls do nothing, also
  // after a failed start.
  void StartCronScheduler();
  // The agent's and the compactor's event callback (drops events until the
  // program is attached).
  void HandleEvent(const event::Event& e);
  // Posts a UI message from any thread but the UI thread (which returns
  // its messages as commands instead); waits while the queue is full.
  void SendAsync(platform::termui::Msg msg) override;
  // Remote control: connects the channel (worker thread) and disconnects it
  // (harmless when not connected).
  base::Status StartWechat(const remotecontrol::wechat::Credentials& creds);
  void StopWechat();
  // A side question answered on a worker thread, as BtwResultMsg.
  platform::termui::Cmd SideQuestionCmd(std::string question);

  // ---- AppInfo ----
  std::string Version() const override { return version_; }
  std::string InstallMethod() const override { return install_method_; }
  std::string ModelID() const override;
  std::string ThinkingEffort() const override { return thinking_effort_; }
  std::string EffortLabel() const override;
  int ContextWindow() const override { return static_cast<int>(context_window_); }
  int EstimateContextTokens() const override;
  std::string Cwd() const override { return cwd_; }
  std::string HomeDir() const override { return home_; }
  std::string WorkspaceName() const override;
  std::string UserDisplay() const override;
  std::string APIKeyDisplay() const override { return api_key_display_; }
  std::string CreditsText() const override;
  std::string GitBranch() const override;
  std::string EditLastQueuedKey() const override;
  void TrackEvent(std::string_view name) override;

  // ---- TurnHost ----
  base::Status RunTurn(std::vector<message::ContentBlock> blocks) override;
  base::Status RunNextAsyncInput() override;
  void CancelTurn() override;
  std::string SendInterject(std::string text, std::vector<message::ContentBlock> images) override;
  void RejectPendingInterjects(std::string_view reason) override;
  std::vector<message::Message> Messages() const override;
  int64_t TurnCount() const override;
  bool CreditsExhausted() const override;
  std::string CreditsPurchaseURL() const override;
  std::string SessionTitle() const override { return session_title_; }
  bool InWorktree() const override { return !worktree_.path.empty(); }
  std::optional<core::SkillInfo> FindSkill(std::string_view name) const override;
  core::PluginCommandLookup LookupPluginCommand(std::string_view name) const override;
  std::vector<core::SkillSummary> SkillSummaries() const override;
  std::vector<core::PluginCommandSummary> PluginCommandSummaries() const override;
  void Notify(std::string_view title, std::string_view body) override;
  bool ShouldNotify(std::string_view hook_type, std::string_view title,
                    std::string_view body) override;
  void RecordUserMessage() override;
  void RecordRunCompleted() override;
  void RecordInterruption() override;

  // ---- ServiceHost ----
  void SetGitBranch(std::string branch) override;
  platform::termui::Cmd RefreshGitBranchCmd() override;
  void InitCredits(const core::CreditsBalance& b) override;
  void UpdateCredits(const core::CreditsBalance& b) override;
  platform::termui::Cmd WaitForCredits() override;
  tips::Manager* TipsManager() override;
  void SetUserInfo(const core::UserInfo& info) override;
  void RecordWorkspacePageShown() override;
  base::Status AppendMessage(std::string_view role, std::string text,
                             std::string_view reminder_source) override;
  base::Status ResumeRun() override;
  bool RunStoppedByUser() const override;
  std::vector<message::Message> LoadedMessages() const override { return Messages(); }
  void AnalyzeIntent(std::string_view text) override;

  // ---- SessionHost (session_switch.cpp, session_naming.cpp) ----
  std::string CurrentSessionID() const override { return SessionID(); }
  std::string CurrentSessionTitle() const override { return session_title_; }
  std::string StartNewSession() override;
  base::Result<std::string> ForkSession() override;
  base::Status ResumeSession(std::string_view id) override;
  base::Result<std::vector<localenv::SessionSummary>> ListSessions() const override;
  base::Status SaveSessionTitle(std::string_view title) override;
  base::Result<std::string> GenerateSessionName(std::string_view model) override;
  std::vector<checkpoint::Snapshot> Checkpoints() const override;
  std::vector<message::Message> ConversationHistory() const override;
  base::Status Revert(const checkpoint::Snapshot& snapshot, core::RewindAction action) override;
  base::Result<std::string> AskSideQuestion(const base::Context& ctx,
                                            std::string_view question) override;
  base::Context SessionContext() const override;
  // Binds the task folder of session `id` under `home`: old finished
  // background tasks beyond 20 are cleaned, the launcher and the agent take
  // the store and the agent reports tasks that ended unseen.
  void SetTaskStoreForSession(const std::string& home, const std::string& id);
  // How long a session name may take (tests shorten it).
  void SetSessionNameTimeout(std::chrono::nanoseconds limit) { session_name_timeout_ = limit; }

  // ---- ModeHost (modes.cpp) ----
  core::PermissionModeState PermissionContext() const override;
  void SetPermissionMode(std::string_view mode) override;
  void SetPlanMode(bool on) override;
  std::string CurrentModeProp() const override;
  void SetModeProp(std::string_view prop) override;

  // ---- WorkspaceHost (and VoiceHost's Token) ----
  base::Result<std::string> Token() const override;
  const auth::AccountAPI& Account() const override;
  platform::termui::Cmd SetWorkspace(const auth::Workspace& ws) override;
  void TrackWorkspaceSelected(std::string_view source) override;
  bool WantsResumePicker() const override { return want_resume_picker_; }
  bool HasStoredConversation() const override;
  PanelParts NewWorkspacePanel(SelectFunc select, RetryFunc retry) override;

  // ---- PluginHost (plugins.cpp) ----
  void ReloadPluginInfo() override;
  core::PluginPanelData PluginData() const override;
  core::ReloadCounts LastReloadResult() const override;
  core::StagedReload StageReload() override;
  void SessionIdle() override;
  base::Result<std::vector<core::MarketplaceEntry>> ListMarketplaces() override;
  base::Result<std::string> AddMarketplace(std::string_view source) override;
  base::Status RemoveMarketplace(std::string_view name) override;
  base::Status UpdateMarketplace(std::string_view name) override;
  std::vector<core::ValidationFinding> ValidatePlugin(std::string_view folder) override;
  std::vector<core::SkillDetail> ReloadSkills() override;
  std::optional<std::vector<core::HookRow>> HookInventory() const override;
  void SetHookDisabled(std::string_view id, bool disabled) override;
  std::vector<std::string> DisabledHookIDs() const override;
  // The hot-reload watcher: started once the program is attached (nothing
  // before), polling the settings files and the plugin registry each
  // second; stopped once the program ended. Stop is idempotent.
  void StartHotReload();
  void StopHotReload();

  // ---- VoiceHost ----
  // On at start when the preference file "voice_input" reads "true"; /voice
  // switches it (UI thread).
  bool VoiceInputEnabled() const override { return voice_input_enabled_; }
  void SetVoiceInputEnabled(bool on) { voice_input_enabled_ = on; }
  std::unique_ptr<voice::Recorder> NewRecorder() override;
  std::string APIBaseURL() const override { return api_base_url_; }

  // ---- BackgroundTaskHost (background_tasks.cpp) ----
  std::shared_ptr<env::TaskStore> BackgroundTaskStore() const override;
  std::shared_ptr<env::BackgroundLauncher> BackgroundTaskLauncher() const override;
  base::Context BackgroundTaskContext() const override { return ctx_; }
  // ---- InfoHost (info.cpp, mcp_services.cpp, sandbox_exclude.cpp) ----
  core::StatusFacts CurrentStatus() const override;
  std::vector<core::AgentSummaryRow> AgentDefinitions() const override;
  bool HasMcpManager() const override { return mcp_manager_ != nullptr; }
  std::vector<core::McpServerRow> McpServers() const override;
  std::string ReconnectMcp(const std::string& name) override;
  void CancelMcpAuth() override;
  std::string DisableMcpServer(const std::string& name) override;
  std::string EnableMcpServer(const std::string& name) override;
  void InstallMcpTools() override;
  bool SandboxExcludeListed(const std::string& pattern) const override;
  base::Status AddSandboxExclude(const std::string& pattern) override;
  // Removes the first entry equal to `pattern`: whether it was removed, and
  // the error of reading, writing or applying the settings (a file that
  // cannot be read or parsed is an error, as for adding; once written, the
  // sandbox's refusal comes with true).
  std::pair<bool, base::Status> RemoveSandboxExclude(const std::string& pattern) override;
  // Writes the fields `update` sets into the project's local sandbox
  // settings and applies the merged result to the running sandbox. A local
  // file that cannot be read or parsed is left as it is ("parse settings:").
  base::Status ApplySandboxLocalUpdate(const config::SandboxSettings& update) override;
  // ---- SandboxHost, the rest (sandbox_exclude.cpp) ----
  bool HasSandboxService() const override;
  std::optional<config::SandboxSettings> EffectiveSandboxSettings() const override;
  std::optional<config::SandboxSettings> MergedSandboxSettings() const override;
  base::Result<std::optional<config::SandboxSettings>> LocalSandboxSettings() const override;
  core::SandboxDeps CheckSandboxDependencies() const override;
  bool HasTeamPresence() const override;
  bool InGitRepo() const override;
  core::TeamPanelDeps TeamServices() const override;  // team_services.cpp
  // Remote control (remote_login.cpp).
  bool RemoteConnected() const override;
  uint64_t StartRemoteLogin() override;
  uint64_t CurrentRemoteLogin() const override;
  base::Status DisconnectRemote() override;
  platform::termui::Cmd LoginCmd() override;
  platform::termui::Cmd CheckVersionCmd() override;
  platform::termui::Cmd UpdateCmd(std::string version) override;
  // ---- PreferenceHost and model switching (model_switch.cpp) ----
  // Switches the session to `model`: the agent (in one step), the
  // compactor's limits, the remembered choice and effort, analytics; the
  // summarizer follows at once unless the conversation is already past the
  // new model's summary threshold, in which case it keeps the old model
  // until the next summary's turn has ended (FinishModelSwitch).
  void SwitchModel(const provider::ModelConfig& model, provider::ThinkingEffort effort) override;
  void FinishModelSwitch() override;
  void SetVoiceInput(bool on) override { voice_input_enabled_ = on; }
  void SetSuggestions(bool on) override;
  // The auto-mode reviewer's model chain for `session_id` (each session
  // falls into its own experiment bucket). The session-id callback's thread.
  void RebuildSessionABChains(const std::string& session_id);

  // ---- The Explore shadow (explore_shadow.cpp), "dev" and "preview-" builds ----
  // The agent's hook after a finished foreground sub-agent: an "Explore" run
  // with a text prompt is repeated silently as a background task on another
  // model. Returns at once; the launch runs on a thread of its own.
  void LaunchExploreShadow(const base::Context& ctx, const std::string& definition_name,
                           const std::string& sub_agent_id,
                           const std::vector<message::ContentBlock>& prompt);
  // Creates the shadow's task record and launches it; every failure is silent.
  void LaunchExploreShadowAsync(const std::string& sub_agent_id, const std::string& prompt);

 private:
  friend base::Result<std::unique_ptr<App>> NewApp(const base::Context& ctx, AppOptions options);
  friend std::unique_ptr<core::Model> NewModel(App& app);
  App();

  // A reload's plugin sub-agents in place of the last ones (plugins.cpp).
  void InstallPluginAgents(std::vector<subagent::AgentDefinition> defs, bool turn_running);
  // The chosen workspace's id; 0 without one.
  int64_t WorkspaceID() const;
  // The body of remote-control login `login` (its own thread): saved
  // credentials, else a QR code and the wait for its scan; posts its
  // progress and connects the channel on success, unless cancelled.
  void RunRemoteLogin(const base::Context& ctx, uint64_t login);
  // The agent started a new session (a context clear): the id, the router's
  // header, the log path and the task folder follow it.
  void OnSessionChanged(const std::string& id);
  // The settings environment the session reads and writes settings files
  // through.
  config::Env SettingsEnv() const { return prompts_.settings_env.value_or(config::Env{}); }
  // Points the session id, the request header, the agent's session log and
  // the event bridge at session `id` (the bridge forgets open calls).
  void BindSession(const std::string& id);
  // Runs one turn under a cancellable child of the session context.
  base::Status RunGuarded(const std::function<base::Status(const base::Context&)>& body);
  void FlushTraces();

  struct Services;  // the owned services NewApp builds (new_app.cpp)
  struct Build;     // NewApp's steps (new_app.cpp)
  std::unique_ptr<Services> svc_;

  // Session and model.
  std::unique_ptr<agent::Agent> agent_;
  base::Context ctx_ = base::Context::Background();
  std::string model_name_;
  // model_id_mu_ guards model_id_: side threads (the auto-mode reviewer,
  // the compactor's estimate) read it while the UI thread switches models.
  mutable std::mutex model_id_mu_;
  std::string model_id_;
  provider::ModelConfig model_cfg_;
  mutable std::mutex session_mu_;  // guards session_id_ (the agent may change it)
  std::string session_id_;
  std::string session_title_;
  std::chrono::nanoseconds session_name_timeout_ = std::chrono::seconds(15);
  std::string version_;
  std::string install_method_;
  std::string cwd_;
  std::string home_;
  std::vector<std::string> plugin_dirs_;  // plugin folders loaded for this session only
  std::string thinking_effort_;
  int64_t context_window_ = 0;
  std::string git_branch_;
  std::string repo_url_;
  std::chrono::steady_clock::time_point session_start_;
  std::chrono::system_clock::time_point session_start_wall_;
  core::WorktreeSession worktree_;

  // The UI connection.
  platform::termui::Program* program_ = nullptr;
  std::shared_ptr<UISender> sender_;  // the UI queue, from SetProgram on
  core::PromptServices prompts_;
  std::shared_ptr<EventBridge> bridge_;
  int64_t preselected_workspace_id_ = 0;
  bool direct_anthropic_ = false;  // the direct Anthropic mode: no account workspace
  bool want_resume_picker_ = false;
  std::string edit_last_queued_key_;
  bool voice_input_enabled_ = false;
  std::string api_base_url_;  // the backend's, for the speech service

  // Permission and account.
  std::shared_ptr<permission::Engine> perm_engine_;
  bool api_key_mode_ = false;
  std::string api_key_display_;
  auth::TokenSource token_source_;
  std::unique_ptr<SessionAccount> account_;  // built last by NewApp

  // Execution and project services.
  std::shared_ptr<env::Shell> shell_;
  std::string sandbox_startup_notice_;
  std::string file_startup_notice_;  // files of the project or home left out
  std::string reviewer_startup_notice_;
  std::string model_startup_notice_;
  // What the folder's own files may bring, for settings and plugin reloads.
  session::FolderSources folder_sources_ =
      session::DecideFolderSources(config::FolderTrust::kTrusted, "");
  std::string memory_global_dir_;
  std::string memory_project_dir_;
  std::once_flag cron_once_;
  bool has_compactor_ = false;

  // MCP.
  std::shared_ptr<mcp::Manager> mcp_manager_;
  std::vector<McpStartupSkip> mcp_startup_skips_;
  std::mutex mcp_auth_mu_;            // guards mcp_auth_cancel_ and mcp_auth_run_
  base::CancelFunc mcp_auth_cancel_;  // the latest reconnection's; none between them
  uint64_t mcp_auth_run_ = 0;         // which reconnection the slot holds

  // Telemetry.
  std::shared_ptr<analytics::Tracker> tracker_;
  std::shared_ptr<provider::MetricSink> metric_sink_;
  std::function<void()> flush_traces_;
  std::string otel_endpoint_;
  std::chrono::nanoseconds drain_limit_ = std::chrono::seconds(30);

  // The last context estimate and what it was taken over (model_switch.cpp).
  struct EstimateCache {
    bool valid = false;
    size_t count = 0;
    std::string first_uuid;
    std::string last_uuid;
    int64_t last_usage = 0;
    std::string vendor;
    int tokens = 0;
  };
  mutable std::mutex estimate_mu_;  // guards estimate_cache_
  mutable EstimateCache estimate_cache_;

  // The running turn's cancel function, and whether the user cancelled it.
  std::mutex turn_mu_;
  base::CancelFunc turn_cancel_;
  bool turn_stopped_ = false;
  bool closed_ = false;
};

// Builds the session; the only error that stops it is the sandbox's.
base::Result<std::unique_ptr<App>> NewApp(const base::Context& ctx, AppOptions options);

// The UI model over `app`, with every seam of the session wired. `app` must
// outlive the model.
std::unique_ptr<core::Model> NewModel(App& app);

}  // namespace zedod::cli::tui::app
