// NewModel: the UI model over the App, every seam of the session wired.
#include "base/clock.h"
#include "cli/pluginio/plugins_dir.h"
#include "cli/tui/app/app.h"
#include "cli/tui/app/services.h"
#include "cli/tui/panels/hooks_panel.h"
#include "cli/tui/panels/language_panel.h"
#include "cli/tui/panels/model_selector_panel.h"
#include "cli/tui/panels/session_panels.h"
#include "cli/tui/panels/skills_panel.h"
#include "cli/tui/pluginmgr/plugin_mgr_panel.h"
#include "permission/types.h"

namespace zedod::cli::tui::app {

std::unique_ptr<core::Model> NewModel(App& app) {
  auto m = std::make_unique<core::Model>(app);
  m->model_name = app.model_name_;
  m->turn_host = &app;
  m->services = &app;
  m->sessions = &app;
  m->session_panels = &core::StandardSessionPanels::System();
  m->voice_host = &app;
  m->preferences = &app;
  m->prompts = &app.prompts_;
  m->shell = app.shell_.get();
  m->clock = &base::SystemClock();
  // The question about the worktree at exit only in a worktree session.
  if (!app.worktree_.path.empty()) m->worktree = &app.worktree_;
  m->modes = &app;
  m->background_tasks = &app;
  m->RefreshBackgroundTaskStatus();
  m->info = &app;
  m->sandbox_host = &app;
  // A side question "/status" is answered here, from the same text.
  m->status_text = [&app] { return core::StatusString(app.CurrentStatus()); };
  m->plugin_host = &app;
  m->model_picker = core::NewModelSelectorPanel;
  m->direct_anthropic = app.direct_anthropic_;
  m->language_picker = core::NewLanguageSelectorPanel;
  m->plugin_cmds.new_hooks_panel = core::NewHooksPanel;
  m->plugin_cmds.new_skills_panel = core::NewSkillsPanel;
  m->plugin_cmds.new_plugin_panel = [&app](core::PluginPanelRequest req) {
    config::Env env{.fs = app.svc_->fs, .home_dir = app.home_};
    pluginio::PluginStore store{
        .dir = pluginio::PluginsDir(env), .env = std::move(env), .work_dir = app.cwd_};
    return std::make_shared<core::PluginManagerPanelImpl>(
        std::move(req),
        std::make_shared<const core::PluginManagerStore>(std::move(store), app.svc_->side_ctx));
  };
  m->SyncInputModeFromPermissionState();
  // The account's workspace is chosen at start, except in the direct
  // Anthropic mode, which has none.
  if (!app.direct_anthropic_) m->workspace_host = &app;
  return m;
}

}  // namespace zedod::cli::tui::app
