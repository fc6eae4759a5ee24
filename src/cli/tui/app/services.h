// The services the App owns beyond its plain fields: what NewApp builds and
// Close ends. Private to the package (new_app.cpp, close.cpp, turns.cpp,
// app.cpp).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/summarizer.h"
#include "base/context.h"
#include "cli/auth/account_api.h"
#include "cli/auth/token_store.h"
#include "cli/cronintegration/memory_store.h"
#include "cli/cronintegration/scheduler.h"
#include "cli/localenv/agent_background_parent.h"
#include "cli/localenv/background_launcher.h"
#include "cli/localenv/cron_store.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/session_store.h"
#include "cli/localenv/task_store.h"
#include "cli/mcpio/load.h"
#include "cli/mcpio/oauth_flow.h"
#include "cli/memoryreview/memoryreview.h"
#include "cli/notify/notify.h"
#include "cli/pluginhomebridge/provisioner.h"
#include "cli/pluginio/hot_reload.h"
#include "cli/pluginio/integration.h"
#include "cli/pluginio/maintenance.h"
#include "cli/remotecontrol/wechat/client.h"
#include "cli/sandboxio/service.h"
#include "cli/session/parts.h"
#include "cli/tui/app/app.h"
#include "command/registry.h"
#include "config/side_models.h"
#include "permission/auto_classifier.h"
#include "plugin/errors.h"
#include "provider/router.h"
#include "skill/composite.h"
#include "skill/skill.h"
#include "tool/tool.h"

namespace zedod::cli::tui::app {

// The agent as the cron scheduler sees it.
class CronAgent final : public cronintegration::Agent {
 public:
  explicit CronAgent(agent::Agent* agent) : agent_(agent) {}
  void EnqueueUserInput(std::string_view source, std::string_view text) override {
    agent_->EnqueueUserInput(std::string(source), std::string(text));
  }

 private:
  agent::Agent* agent_;
};

using session::AgentSlot;

struct App::Services {
  std::shared_ptr<auth::TokenStore> tokens;
  std::unique_ptr<auth::AccountAPI> account_api;  // over `tokens`
  // The stored MCP logins (~/.zedod/mcp-auth.json) every build of the
  // server configs attaches; null without a home folder.
  std::shared_ptr<mcpio::FileTokens> mcp_tokens;
  std::shared_ptr<provider::Router> router;
  // The compactor's summary writer; null without a compactor.
  std::shared_ptr<agent::LLMSummarizer> summarizer;
  std::optional<config::SideModelSettings> side_models;
  std::shared_ptr<permission::TranscriptClassifierApprover> auto_approver;
  std::shared_ptr<localenv::FS> fs;
  std::shared_ptr<sandboxio::Service> sandbox;
  std::shared_ptr<localenv::SessionStore> session_store;
  std::shared_ptr<localenv::TaskStore> task_store;
  std::shared_ptr<localenv::BackgroundLauncher> launcher;
  // The agent as the launcher's parent; revoked before the agent goes.
  std::shared_ptr<localenv::AgentBackgroundParent> background_parent;
  std::shared_ptr<localenv::CronStore> cron_durable;
  std::shared_ptr<cronintegration::MemorySchedulerStore> cron_session;
  std::unique_ptr<CronAgent> cron_agent;
  std::optional<cronintegration::Scheduler> cron;  // set once started
  std::shared_ptr<skill::Loader> skill_loader;
  std::vector<skill::Skill> skills;
  std::vector<std::string> agent_def_names;  // built-ins first
  std::vector<pluginio::PluginCommand> plugin_commands;
  // The plugin commands by qualified name, short name and alias; absent
  // until the session's plugins are integrated.
  std::optional<command::PluginRegistry> plugin_command_reg;
  std::vector<plugin::PluginError> plugin_errors;
  // The plugin summaries, the counts of the last load and the MCP tools a
  // reload installed during a turn (the agent gets them once it ends). UI
  // thread after NewApp.
  std::vector<core::PluginInfo> loaded_plugins;
  core::ReloadCounts last_reload;
  std::optional<std::vector<std::shared_ptr<tool::Tool>>> pending_mcp_tools;
  std::shared_ptr<const agent::SubAgentConfig> pending_sub_agents;  // likewise
  std::shared_ptr<skill::CompositeLoader> skills_composite;  // the agent's skill loader
  std::unique_ptr<pluginio::HotReloader> hot_reload;
  std::unique_ptr<pluginio::StartupMaintenance> maintenance;
  std::shared_ptr<pluginhomebridge::Provisioner> provisioner;
  std::unique_ptr<memoryreview::ReviewLaunch> review;
  std::shared_ptr<AgentSlot> slot = std::make_shared<AgentSlot>();
  std::jthread sweep;  // the transcript bridge's sweep
  std::unique_ptr<notify::Notifier> notifier;
  // The MCP configuration loaded at start (reconnections build from it) and
  // the sub-agent definitions the agent was given (/agents lists them).
  std::optional<mcpio::MCPConfig> mcp_config;
  std::shared_ptr<const agent::SubAgentConfig> sub_agents;

  // Explore-shadow launches: one short thread each, joined by Close.
  std::mutex shadow_mu;  // guards shadow_threads and shadow_closed
  std::vector<std::jthread> shadow_threads;
  bool shadow_closed = false;

  // Remote control: set while connected. The fields are written by the
  // connect (a worker) and the disconnect (UI or main thread) under wechat_mu.
  std::mutex wechat_mu;
  std::shared_ptr<const remotecontrol::wechat::Client> wechat_client;
  base::CancelFunc wechat_cancel;
  std::jthread wechat_poller;
  std::vector<std::jthread> retired_pollers;  // disconnected from the UI thread; joined by Close
  std::string wechat_state_dir;
  // The QR logins of the remote-control panel: each on a thread of its own
  // under a context of its own; a new one cancels the one before. Guarded
  // by login_mu: login_seq (the number of the login started last),
  // login_cancel, login_threads (joined by Close) and login_closed.
  std::mutex login_mu;
  uint64_t login_seq = 0;
  base::CancelFunc login_cancel;
  std::vector<std::jthread> login_threads;
  bool login_closed = false;

  // The context of the UI's long waits (side questions, the credit feed):
  // ended when the program stops, so its last commands let it return, and
  // at the latest by Close.
  base::Context side_ctx = base::Context::Background();
  base::CancelFunc side_cancel;
};

}  // namespace zedod::cli::tui::app
