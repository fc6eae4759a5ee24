// NewApp: builds the interactive session's services in named steps and,
// last, the agent over them; what the working folder may bring, and the
// pieces the headless run builds alike, come from cli/session.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/reminder_memory.h"
#include "agent/summarizer.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "cli/analytics/tracker.h"
#include "cli/auth/credentials.h"
#include "cli/headless/headless.h"
#include "cli/i18n/i18n.h"
#include "cli/llm/router/router.h"
#include "cli/localenv/agent_background_parent.h"
#include "cli/localenv/checkpoint_store.h"
#include "cli/localenv/cron_task_manager.h"
#include "cli/localenv/gateway_web_searcher.h"
#include "cli/localenv/hooktranscript/hooktranscript.h"
#include "cli/localenv/host.h"
#include "cli/localenv/project.h"
#include "cli/localenv/tool_result_store.h"
#include "cli/mcpio/build.h"
#include "cli/mcpio/load.h"
#include "cli/metrics/sink.h"
#include "cli/presence/client.h"
#include "cli/prompt/dynamic.h"
#include "cli/remotecontrol/wechat/state.h"
#include "cli/session/folder.h"
#include "cli/session/parts.h"
#include "cli/sidemodels/sidemodels.h"
#include "cli/tui/app/account.h"
#include "cli/tui/app/event_bridge.h"
#include "cli/tui/app/permission_applier.h"
#include "cli/tui/app/plugin_state.h"
#include "cli/tui/app/services.h"
#include "cli/tui/app/subagent_context.h"
#include "cli/tui/conversation/helpers.h"
#include "cli/tui/core/preferences.h"
#include "cli/tui/core/services.h"
#include "compactor/compactor.h"
#include "hook/frontmatter.h"
#include "mcp/manager.h"
#include "message/utils.h"
#include "platform/os/bounded_read.h"
#include "platform/os/private_dir.h"
#include "platform/termui/commands.h"
#include "prompt/prompt.h"
#include "skill/composite.h"
#include "subagent/builtin.h"
#include "subagent/definition.h"

namespace zedod::cli::tui::app {
namespace {

// The Explore shadow's one model.
constexpr std::string_view kNewAppShadowModel = "deepseek/deepseek-v4-pro";

// The error_code overload keeps a deleted or unreadable working folder from throwing. The result
// is then empty, and SetIdentity skips the branch and repository lookups for an empty cwd.
std::string ProcessCwd() {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return ec ? std::string() : cwd;
}

// getenv returns null when HOME is unset, and building a std::string from null is undefined, so
// that case becomes an empty string.
std::string ProcessHome() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) : std::string();
}

// The memory folders hold what the agent learnt about the user: only the
// user may read them.
void MakePrivateDir(const std::string& dir) { (void)platform::os::MakePrivateDir(dir); }

// The catalogue's route of `model`, else the model itself.
std::string RoutedModel(std::string_view model) {
  // One hop only: the route found here is not looked up again. An id the catalogue does not know
  // and an entry without a route both come back unchanged, so callers need no separate check for
  // either.
  if (const auto* cfg = provider::GetModelConfig(model);
      cfg != nullptr && !cfg->routes_to.empty()) {
    return cfg->routes_to;
  }
  return std::string(model);
}

// Removes the whole run of trailing slashes, so "host//" becomes "host", and a string of nothing
// but slashes becomes empty.
std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The session's system blocks: the vendor's prompt, then the memory guide
// and the environment (platform, git state) as found when the session
// started. A model switch changes only the vendor's part, so it runs no
// programs. Any thread; mu_ guards env_.
class NewAppSystemBlocks {
 public:
  // Runs no programs; the environment is gathered by the first call of For.
  NewAppSystemBlocks(std::string cwd, std::string memory_guide)
      : cwd_(std::move(cwd)), memory_guide_(std::move(memory_guide)) {}
  // The first call builds both blocks and keeps the second; later calls take only the vendor's
  // prompt anew. The lock is held through the build, so a concurrent first call waits and then
  // reuses env_ instead of gathering the environment twice.
  std::vector<provider::SystemBlock> For(std::string_view vendor) {
    std::lock_guard lock(mu_);
    if (!env_) {
      std::vector<provider::SystemBlock> blocks = cli::prompt::BuildSystemBlocksForProvider(
          base::Context::Background(), cwd_, memory_guide_, vendor);
      // Only a two-block result is known to have the memory and environment part at index 1. Any
      // other shape is returned as it is and leaves env_ empty, so the next call builds again.
      if (blocks.size() == 2) env_ = blocks[1];
      return blocks;
    }
    // The second block is a copy of the stored one, so it stays equal across vendors; the model
    // switch tests compare it before and after a switch.
    return {{::zedod::prompt::SystemPromptFor(vendor), true}, *env_};
  }

 private:
  const std::string cwd_;
  const std::string memory_guide_;
  std::mutex mu_;
  std::optional<provider::SystemBlock> env_;
};

// "dev" and "preview-3" match, "1.2.0" does not. AddSubAgents asks twice, for the shadow's
// definition and for the callback that launches it, and the two answers have to agree.
bool DevVersion(std::string_view version) {
  return version == "dev" || version.starts_with("preview-");
}

// Keeps the order of the definitions, and keeps a name twice if two definitions share it.
std::vector<std::string> Names(const std::vector<subagent::AgentDefinition>& defs) {
  std::vector<std::string> out;
  out.reserve(defs.size());
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

}  // namespace

// NewApp's steps, in order, and what each hands the later ones.
struct App::Build {
  // app.svc_ must exist already, since it is dereferenced here. cwd and home are bound to the
  // App's own strings, which are still empty now; they show the real folders as soon as
  // SetIdentity assigns them.
  Build(const base::Context& ctx, AppOptions& options, App& app)
      : ctx(ctx),
        options(options),
        app(app),
        s(*app.svc_),
        self(&app),
        cwd(app.cwd_),
        home(app.home_) {}

  void SetIdentity();  // the session id, model, folders; what the folder may bring
  void LoadSettingsAndPermissions();
  void ConnectAccount();       // the login, its token source, the MCP logins
  void LoadPreferences();      // what the user chose in earlier sessions
  void StartTelemetry();       // analytics and metrics
  void ConnectModels();        // the router and the auto-mode reviewer
  // The one step that returns a status. NewApp stops when it fails, while the other steps log,
  // note or ignore their problems and carry on.
  base::Status OpenSandbox();  // the command sandbox; permission persistence
  void OpenProjectStores();    // sessions, tasks, cron, memory, plans
  void LoadPlugins();          // agent definitions, plugins, their hooks and commands
  void ConfigureAgent();       // the agent's tools, stores, prompts and compactor
  void LoadSkills();
  void ConnectMcpServers();
  void AddSubAgents();
  void StartAgent();  // the transcript bridge, the agent, its skill hooks
  void ResumeSession();
  void StartAccountSide();

  // What the folder's own files may bring, decided by SetIdentity.
  const session::FolderSources& sources() const { return app.folder_sources_; }

  const base::Context& ctx;
  AppOptions& options;
  App& app;
  App::Services& s;
  // For callbacks that outlive the build. Build is a local of NewApp, so a callback must copy this
  // pointer or the values it needs, never capture Build itself; the App is on the heap and keeps
  // its address when NewApp hands over the unique_ptr.
  App* const self;
  const std::string& cwd;  // the session's folders, set by SetIdentity
  const std::string& home;

  // Filled by LoadSettingsAndPermissions and read by later steps for analytics, side models, the
  // sandbox and the hooks.
  config::MergedConfig settings;
  std::string cli_mode;  // the command line's permission mode
  std::string api_base;  // the backend, and its gateway for model calls
  std::string gateway;
  std::string routed;  // the catalogue's route of the session's model, and its client
  // Shared by the auto-mode reviewer and, when there is a context window, the summarizer.
  std::shared_ptr<provider::LLM> routed_client;
  std::string project;  // the project's data folder
  std::string plans_dir;
  // Set in OpenProjectStores and used again by LoadPlugins, so skipped agent files end up in the
  // same startup notice as skipped instruction and skill files.
  std::function<void(const std::string&)> file_skipped;
  std::shared_ptr<skill::Loader> default_loader;  // the user's and the project's skills
  std::optional<config::Settings> plugin_settings;
  pluginio::Integration plugins;
  // AddSubAgents moves the elements out, so nothing after that step may read them.
  std::vector<subagent::AgentDefinition> defs;  // the project's and the plugins' agents
  // Worked out and counted in LoadPlugins, then moved into config by ConfigureAgent.
  std::optional<hook::Settings> session_hooks;
  // Filled over several steps: ConfigureAgent sets most of it, ConnectMcpServers adds the tools,
  // AddSubAgents the sub-agents, StartAgent the transcript bridge. StartAgent then moves it into
  // the agent, so a field set later would have no effect.
  agent::Config config;
};

// The folders are assigned before anything that reads them: the default model comes from home,
// while the branch, the repository URL and the trust decision come from cwd.
void App::Build::SetIdentity() {
  // A resumed session keeps its old id, so the paths derived from it later, such as the session
  // file and the task folder, are those of the earlier run.
  app.session_id_ = options.resume_id.empty() ? localenv::GenerateSessionID() : options.resume_id;
  app.cwd_ = options.cwd.empty() ? ProcessCwd() : options.cwd;
  app.home_ = options.home.empty() ? ProcessHome() : options.home;
  app.model_cfg_ = core::DefaultModel(app.home_);
  app.model_id_ = app.model_cfg_.name;
  app.model_name_ = app.model_cfg_.display.empty() ? app.model_id_ : app.model_cfg_.display;
  // Created this early because the permission engine takes it in the next step.
  app.prompts_.checker = std::make_shared<core::TUIChecker>();
  app.git_branch_ = cwd.empty() ? std::string() : core::CurrentGitBranch(cwd);
  app.repo_url_ = cwd.empty() ? std::string() : presence::RepoURL(ctx, cwd);
  // Later steps reach this decision through sources(), so it has to be made before any of the
  // folder's own files are loaded.
  app.folder_sources_ = session::DecideFolderSources(options.folder_trust, cwd);
}

void App::Build::LoadSettingsAndPermissions() {
  settings = session::LoadSettings(sources(), home, cwd);
  for (const auto& problem : settings.problems) {
    base::log::Warn("settings problem", {{"problem", problem.Text()}});
  }
  // The command line's mode: a refused bypass leaves the settings' mode;
  // plan mode is entered through the agent once it exists.
  cli_mode = options.bypass ? std::string(permission::kModeBypass) : options.permission_mode;
  // The bypass flag beats a named mode. With bypass set and permission_mode "plan", cli_mode is
  // the bypass mode, and ResumeSession will not enter plan mode even if the settings refuse the
  // bypass.
  if (cli_mode == permission::kModeBypass) {
    if (!settings.bypass_mode_disabled) {
      settings.perm_ctx.is_bypass_available = true;
      settings.perm_ctx.mode = std::string(permission::kModeBypass);
    }
  } else if (!cli_mode.empty() && cli_mode != permission::kModePlan) {
    settings.perm_ctx.mode = cli_mode;
  }
  // The engine is built from perm_ctx, so the command line's mode has to be written into it first.
  app.perm_engine_ = std::make_shared<permission::Engine>(settings.perm_ctx, settings.source_roots,
                                                          cwd, home, app.prompts_.checker);
  app.prompts_.engine = app.perm_engine_;
  app.prompts_.plan = std::make_shared<core::TUIPlanHandler>();
  app.prompts_.question = std::make_shared<core::TUIQuestionHandler>();
}

void App::Build::ConnectAccount() {
  s.tokens = std::make_shared<auth::TokenStore>(auth::TokenStoreOptions{.home = home});
  s.account_api = std::make_unique<auth::AccountAPI>(*s.tokens);
  // Without a path for the token file, mcp_tokens stays null, and ConnectMcpServers passes that
  // null on when it builds the server configs.
  if (auto path = mcpio::TokenFilePath(home)) {
    s.mcp_tokens = std::make_shared<mcpio::FileTokens>(mcpio::TokenFile(std::move(*path)));
  }
  // Set before LoadPreferences, ConnectModels, ConfigureAgent and AddSubAgents, which read it to
  // limit their models to those the user's own endpoint serves.
  app.direct_anthropic_ = !options.anthropic_api_key.empty();
  if (options.auth && options.auth->mode == auth::Mode::kAPIKey) {
    app.api_key_mode_ = true;
    // The UI string holds the masked form, not the key itself.
    app.api_key_display_ = "API Key: " + auth::MaskAPIKey(options.auth->api_key);
  }
  if (options.auth && options.auth->token_source) {
    app.token_source_ = options.auth->token_source;
  } else {
    // The lambda holds its own shared_ptr to the store, so the store lives as long as any copy of
    // the token source. A source given in the options takes precedence over it.
    app.token_source_ = [tokens = s.tokens] { return tokens->GetToken(); };
  }
}

void App::Build::LoadPreferences() {
  // The user's own Anthropic endpoint serves Anthropic models only: a stored
  // choice of another vendor gives way, for this session, to the first model
  // it serves, and the user is told.
  if (app.direct_anthropic_ &&
      !sidemodels::ServedDirectly(provider::ResolveRouting(app.model_id_))) {
    // When no model is on offer, the stored choice stays as it is and no notice is made.
    if (const auto served = core::OfferedModels(true); !served.empty()) {
      // Built before model_name_ is overwritten below, because the notice names both the model
      // given up and the one taken instead.
      app.model_startup_notice_ =
          i18n::T("main.model_not_served", {app.model_name_, served.front().display});
      app.model_cfg_ = served.front();
      app.model_id_ = app.model_cfg_.name;
      app.model_name_ = app.model_cfg_.display.empty() ? app.model_id_ : app.model_cfg_.display;
    }
  }
  // Looked up after the possible replacement above, so the effort belongs to the model the session
  // will really use.
  app.thinking_effort_ = core::DefaultThinkingEffort(home, app.model_id_);
  app.edit_last_queued_key_ = settings.edit_last_queued_key;
  // With nothing stored, the field keeps its initial value; a stored value other than exactly
  // "true" turns voice input off.
  if (auto voice = core::LoadPreference(home, core::kPrefVoiceInput)) {
    app.voice_input_enabled_ = *voice == "true";
  }
}

// Runs after LoadPreferences, so that the model reported is the final one, and after the
// permission engine exists, whose mode is reported. ConnectModels needs the gateway and the metric
// sink set here.
void App::Build::StartTelemetry() {
  api_base = options.api_base_url.empty() ? s.tokens->APIBaseURL() : options.api_base_url;
  gateway = api_base + "/code/api";
  app.api_base_url_ = api_base;
  // A tracker passed in is used as it is; the session properties below are given only to one
  // created here.
  if (options.tracker) {
    app.tracker_ = options.tracker;
  } else {
    analytics::Props props = analytics::Props::object();
    props["session_id"] = app.session_id_;
    props["device_type"] = "desktop";
    props["platform"] = "code";
    props["view"] = "login";
    props["model"] = app.model_id_;
    props["is_resume"] = !options.resume_id.empty();
    props["install_method"] = options.install_method;
    props["mode"] = std::string(permission::VisibleMode(app.perm_engine_->GetMode()));
    app.tracker_ = analytics::New(settings.analytics_disabled, "", "", options.version, props);
  }
  // A steady clock, so that changes to the system time cannot distort durations measured from this
  // point.
  app.session_start_ = std::chrono::steady_clock::now();
  if (options.metric_sink) {
    app.metric_sink_ = options.metric_sink;
  } else {
    // An empty install method is tagged "binary" here, while the analytics property above passes
    // the empty value through.
    provider::MetricTags tags{
        {"platform", "code"},
        {"install_method",
         options.install_method.empty() ? std::string("binary") : options.install_method}};
    app.metric_sink_ = metrics::New(settings.analytics_disabled, gateway, app.token_source_,
                                    options.version, tags, "");
  }
}

void App::Build::ConnectModels() {
  s.side_models = settings.side_models;
  s.router = llm::router::NewRouter(gateway, app.token_source_, options.anthropic_api_key);
  s.router->SetMetricSink(app.metric_sink_);
  s.router->SetHeader("X-Session-ID", app.session_id_);
  // The router's client and the reviewer need the real model; the agent's config still gets the
  // chosen id, which may be a pseudo model such as "auto".
  routed = RoutedModel(app.model_id_);
  routed_client = s.router->For(routed);

  // The auto-mode reviewer with the side-model chain of the settings; with
  // the user's own key only models the user's endpoint serves, and none (the
  // reviewer off, every such call put to the user) when it serves none.
  permission::AutoClassifierConfig classifier;
  classifier.models = sidemodels::ReachableChain(
      sidemodels::ResolveChain(config::SideModelsOrNull(s.side_models), app.session_id_,
                            config::kRolePermission, routed),
      app.direct_anthropic_);
  // Both conditions count: through the gateway, a reviewer is built even from an empty chain. In
  // the branch below s.auto_approver stays null, and RebuildSessionABChains then returns without
  // doing anything.
  if (app.direct_anthropic_ && classifier.models.empty()) {
    app.reviewer_startup_notice_ = i18n::T("main.reviewer_off", routed);
  } else {
    // The lambda asks for the session's model each time it is called, so the reviewer follows a
    // model switch without being rebuilt.
    s.auto_approver = permission::NewTranscriptClassifierApprover(
        routed_client, settings.auto_mode ? &*settings.auto_mode : nullptr,
        [self = self] { return RoutedModel(self->ModelID()); }, std::move(classifier));
    s.auto_approver->SetRouter(s.router);
    s.auto_approver->SetMetricSink(app.metric_sink_);
    app.perm_engine_->SetAutoApprover(s.auto_approver);
  }
}

// Needs the permission engine, and comes before the project stores, which use s.fs and the shell
// set here.
base::Status App::Build::OpenSandbox() {
  s.fs = std::make_shared<localenv::FS>(settings.search_ignore_patterns);
  auto sandbox = session::OpenSandbox(ctx, settings, cwd, app.perm_engine_);
  if (!sandbox) return base::Fail(sandbox.error());
  s.sandbox = sandbox->service;
  app.shell_ = sandbox->shell;
  // One environment for the settings prompts, the update applier and the sandbox hook, so that all
  // of them work with the same file system, shell and home folder.
  const config::Env cfg_env{.fs = s.fs, .shell = app.shell_, .home_dir = home};
  app.prompts_.settings_env = cfg_env;
  app.perm_engine_->SetPermissionUpdateApplier(
      std::make_shared<ConfigPermissionUpdateApplier>(cfg_env, cwd));
  app.perm_engine_->SetPermissionUpdateHook(
      SandboxUpdateHook(s.sandbox, cfg_env, cwd, home, sources().trust));
  app.sandbox_startup_notice_ = s.sandbox->StartupNotice();
  return base::Ok();
}

void App::Build::OpenProjectStores() {
  // Project stores. Skills load where the folder's trust lets them: they can
  // carry hooks.
  default_loader = skill::NewDefaultLoader(s.fs, sources().hook_skills_project, home);
  // Instruction, skill and agent files left out (a link out of their
  // folder, a FIFO, a device, too large) are named before the screen shows;
  // later reads leave them out again and tell only the log.
  file_skipped = [self = self](const std::string& text) {
    self->file_startup_notice_ += i18n::T("main.file_skipped", text);
  };
  (void)agent::LoadInstructionFiles(*s.fs, base::path::Join(home, ".zedod"), cwd, file_skipped);
  (void)skill::NewDefaultLoader(s.fs, sources().hook_skills_project, home, file_skipped)
      ->LoadSkills();
  project = session::ProjectDataDir(home, cwd);
  // ConfigureAgent asks this store for the session file's path, and ResumeSession loads the
  // earlier messages and the title from it.
  s.session_store = std::make_shared<localenv::SessionStore>(base::path::Join(project, "sessions"));
  // Two cron stores: the durable one is given the project's folder, the other is created without a
  // path. Both go to the agent's cron task manager and later to the scheduler, which must see the
  // same jobs.
  s.cron_durable = std::make_shared<localenv::CronStore>(project);
  s.cron_session = std::make_shared<cronintegration::MemorySchedulerStore>();
  s.task_store = std::make_shared<localenv::TaskStore>(
      base::path::Join(home, ".zedod/tasks", app.session_id_));
  (void)s.task_store->CleanupBackgroundTasks(20);
  // Has to follow the creation of the task store, whose folder it passes on.
  if (s.sandbox) s.sandbox->SetSessionReadable({s.task_store->dir()});
  // The launcher is needed for the agent's config but reports to the agent, so its parent is bound
  // only in StartAgent, once the agent exists.
  s.launcher = std::make_shared<localenv::BackgroundLauncher>(app.shell_, s.task_store);
  app.memory_global_dir_ = base::path::Join(home, ".zedod/memory");
  app.memory_project_dir_ = base::path::Join(project, "memory");
  MakePrivateDir(app.memory_global_dir_);
  MakePrivateDir(app.memory_project_dir_);
  plans_dir = tui::app::PlansDir(home);
  conversation::SetComponentSettings({.working_dir = cwd,
                                      .global_memory_dir = app.memory_global_dir_,
                                      .project_memory_dir = app.memory_project_dir_,
                                      .plans_dir = plans_dir});
}

void App::Build::LoadPlugins() {
  // Sub-agent definitions, settings and plugins, as far as the folder's
  // trust lets its own files bring them.
  std::vector<subagent::AgentDefinition> project_defs =
      session::LoadProjectAgents(*s.fs, sources(), cwd, file_skipped);
  // Kept beyond this step: ConnectMcpServers takes the list of disabled servers from it.
  plugin_settings = core::LoadSettings(sources().settings_project, home);
  app.plugin_dirs_ = options.plugin_dirs;
  plugins = IntegrateSessionPlugins(plugin_settings ? &*plugin_settings : nullptr, cwd,
                                    config::Env{.fs = s.fs, .home_dir = home}, app.plugin_dirs_,
                                    app.session_id_);
  // One composite loader, whose list a plugin reload replaces.
  {
    std::vector<std::shared_ptr<skill::Loader>> loaders = plugins.skill_loaders;
    // The user's and the project's loader goes last, after the plugins' loaders.
    loaders.push_back(default_loader);
    s.skills_composite = skill::NewCompositeLoader(std::move(loaders));
    // Both fields point to the same object, so when a reload replaces the list through
    // skills_composite, the agent, which is given skill_loader, sees the new list.
    s.skill_loader = s.skills_composite;
  }
  defs = std::move(project_defs);
  for (auto& d : plugins.agent_defs) defs.push_back(d);
  // Joins the settings' hooks with the plugins', so it has to wait until the plugins are
  // integrated.
  session_hooks = SessionHookSettings(settings, plugins);
  s.maintenance = std::make_unique<pluginio::StartupMaintenance>(
      pluginio::PluginStore{.dir = base::path::Join(home, ".zedod/plugins"),
                            .env = config::Env{.fs = s.fs, .home_dir = home},
                            .work_dir = cwd});
  s.provisioner = session::NewPluginProvisioner(home);
  ApplyPluginSandboxChoices(*s.provisioner, plugins);
  s.plugin_commands = plugins.commands;
  s.plugin_command_reg = RebuildPluginCommandRegistry(plugins.commands);
  s.plugin_errors = plugins.errors;
  s.loaded_plugins = BuildPluginRows(s.fs, plugins);
  // The hooks are counted here because ConfigureAgent moves them away. The skills and MCP server
  // counts are not known yet; ConnectMcpServers fills them in.
  s.last_reload = core::ReloadCounts{.plugins = static_cast<int>(plugins.plugins.size()),
                                     .agents = static_cast<int>(plugins.agent_defs.size()),
                                     .hooks = CountHookHandlers(session_hooks),
                                     .commands = static_cast<int>(plugins.commands.size()),
                                     .errors = static_cast<int>(plugins.errors.size())};
}

void App::Build::ConfigureAgent() {
  const std::string memory_guide =
      zedod::prompt::RenderMemoryGuide(base::path::Join(app.memory_project_dir_, "MEMORY.md"),
                                       base::path::Join(app.memory_global_dir_, "MEMORY.md"));
  // Token and workspace are passed as functions, not values: both can change or become known after
  // startup, and the searcher can ask for the current ones.
  auto web = std::make_shared<localenv::GatewayWebSearcher>(
      TrimSlashes(api_base), [tokens = s.tokens] { return tokens->GetToken(); },
      [self = self]() -> int64_t { return self->WorkspaceID(); });
  app.context_window_ = options.context_window;
  // An explicit positive window wins. With the option at 0 and a model of 200,000 tokens the
  // window is 200,000; with the option at -1 and no window known for the model, the line below
  // makes it 0, which means no compactor.
  if (app.context_window_ <= 0 && app.model_cfg_.context_window > 0) {
    app.context_window_ = app.model_cfg_.context_window;
  }
  if (app.context_window_ < 0) app.context_window_ = 0;

  // The agent's and the compactor's events reach the UI through the bridge
  // once the program is attached.
  app.bridge_ = std::make_shared<EventBridge>(cwd, [self = self]() -> int64_t {
    agent::Agent* a = self->svc_->slot->agent.load();
    return a != nullptr ? a->PendingSummaryWindow() : 0;
  });

  config.llm_router = s.router;
  config.environment = env::NewEnvironment(s.fs, app.shell_);
  config.skill_loader = s.skill_loader;
  config.session_store = s.session_store;
  config.task_store = s.task_store;
  config.background_launcher = s.launcher;
  config.web_searcher = web;
  config.emit = [self = self](const event::Event& e) { self->HandleEvent(e); };
  config.on_session_id_changed = [self = self](const std::string& id) { self->OnSessionChanged(id); };
  config.perm_engine = app.perm_engine_;
  config.hook_settings = std::move(session_hooks);
  config.hook_executor = session::NewHookExecutor(cwd, s.provisioner);
  config.hook_trust = session::NewHookTrust(home);
  config.plan_approval_handler = app.prompts_.plan;
  config.user_question_handler = app.prompts_.question;
  config.session_file_path = s.session_store->SessionPath(app.session_id_);
  config.checkpoint_store =
      std::make_shared<localenv::CheckpointStore>(base::path::Join(project, "file-history"));
  config.plans_dir = plans_dir;
  config.cwd = cwd;
  config.host_version = options.version;
  config.cron_task_manager =
      std::make_shared<localenv::LocalCronTaskManager>(s.cron_durable, s.cron_session);
  config.cron_default_execution_mode = std::string(env::kDefaultCronExecutionMode);
  // The function itself is handed over, not its result, so the setting can be asked for again
  // later.
  config.cron_durable_enabled = &headless::DurableCronEnabled;
  config.global_memory_dir = app.memory_global_dir_;
  config.project_memory_dir = app.memory_project_dir_;
  config.memory_user_dir = base::path::Join(home, ".zedod");
  config.memory_review_models =
      session::MemoryReviewModels(s.side_models, routed, app.direct_anthropic_);
  config.enable_suggestion = true;
  config.on_metric = app.metric_sink_;
  config.model = app.model_id_;
  // std::function needs a copyable callable, and the mutex makes NewAppSystemBlocks non-copyable,
  // hence the shared_ptr. Copies of the builder then also share one stored environment block.
  config.system_builder = [blocks = std::make_shared<NewAppSystemBlocks>(cwd, memory_guide)](
                              std::string_view vendor) { return blocks->For(vendor); };
  config.max_tokens = app.model_cfg_.max_tokens;
  config.thinking_effort = app.thinking_effort_;
  config.session_id = app.session_id_;
  config.bash_max_output_length = localenv::BashMaxOutputLengthFromEnv();
  config.tool_result_store =
      std::make_shared<localenv::ToolResultStore>(base::path::Join(project, "tool-results"));

  // Without a known window there is neither summarizer nor compactor, and FinishModelSwitch
  // returns early on the missing summarizer.
  if (app.context_window_ > 0) {
    auto summarizer =
        std::make_shared<agent::LLMSummarizer>(routed_client, routed, app.model_cfg_.max_tokens);
    // The same object goes to the compactor. A model switch calls SetLLM on this pointer, and the
    // compactor's next summary then uses the new model.
    s.summarizer = summarizer;
    config.compactor = std::make_shared<compactor::SummarizingCompactor>(
        std::move(summarizer), [self = self](const event::Event& e) { self->HandleEvent(e); },
        compactor::SummarizingConfig{
            .context_window = app.context_window_,
            .max_output_tokens = app.model_cfg_.max_tokens,
            .session_file_path = config.session_file_path,
            .token_estimate_filter = [self = self](const std::vector<message::Message>& messages) {
              // The vendor is worked out on each call, so after a model switch the token estimate
              // leaves out reasoning according to the new model, not the one the session began
              // with.
              return message::FilterReasoningForProvider(
                  messages, headless::VendorOf(RoutedModel(self->ModelID())));
            }});
    app.has_compactor_ = true;
  }
}

void App::Build::LoadSkills() {
  // A failed load counts as no skills, and startup goes on.
  s.skills = [&] {
    auto loaded = s.skill_loader->LoadSkills();
    return loaded ? std::move(*loaded) : std::vector<skill::Skill>();
  }();
  if (!s.skills.empty()) {
    analytics::Props props = analytics::Props::object();
    props["count"] = static_cast<int64_t>(s.skills.size());
    auto names = base::json::Json::array();
    for (const auto& sk : s.skills) names.push_back(sk.name);
    props["names"] = names;
    app.tracker_->Track("skill_loaded", props);
  }
}

void App::Build::ConnectMcpServers() {
  // MCP servers: the project's files (not started in an untrusted folder),
  // the settings' servers, the plugins'.
  {
    std::optional<mcpio::MCPConfig> mcp_config;
    // A project file that cannot be loaded leaves mcp_config empty; servers from the settings or
    // the plugins can still fill it below.
    if (auto loaded = mcpio::LoadProjectMCP(cwd); loaded) mcp_config = std::move(*loaded);
    std::vector<std::string> disabled;
    mcp_config =
        core::MergeSettingsServers(std::move(mcp_config), sources().settings_project, home);
    if (plugin_settings) disabled = plugin_settings->disabled_mcp_servers;
    if (!plugins.mcp_servers.empty()) {
      if (!mcp_config) mcp_config.emplace();
      if (!mcp_config->servers) mcp_config->servers.emplace();
      // Assigning by name means a plugin's server replaces an entry with the same name from the
      // project or the settings.
      for (auto& [name, entry] : plugins.mcp_servers) (*mcp_config->servers)[name] = entry;
    }
    auto is_disabled = [&disabled](const std::string& name) {
      return std::find(disabled.begin(), disabled.end(), name) != disabled.end();
    };
    // Stored before the disabled servers are filtered out, so it still lists them.
    s.mcp_config = mcp_config;
    if (mcp_config) {
      mcpio::BuildResult built =
          mcpio::BuildServerConfigs(mcp_config, cwd, {.tokens = s.mcp_tokens.get()});
      for (auto& skip : built.skipped) {
        app.mcp_startup_skips_.push_back({skip.name, skip.err.What(), skip.hint});
      }
      std::erase_if(built.configs, [&](const mcp::ServerConfig& c) { return is_disabled(c.name); });
      // A manager is also needed when the disabled list is all that remains. With servers a and b
      // and b disabled, only a is connected, and SetDisabled below tells the manager about b.
      if (!built.configs.empty() || !disabled.empty()) {
        app.mcp_manager_ = std::make_shared<mcp::Manager>();
        app.mcp_manager_->SetMetricSink(app.metric_sink_);
        app.mcp_manager_->SetProjectTrust(sources().McpProjectTrust());
        if (!built.configs.empty()) {
          (void)app.mcp_manager_->Connect(ctx, built.configs);
          // Taken after Connect, and set before AddSubAgents, which copies the tools to the
          // sub-agents.
          config.tools = app.mcp_manager_->Tools();
          // Failures after the connect; a server waiting for authorisation is
          // none (it stays in the MCP panel to be authorised).
          for (const auto& [name, status] : app.mcp_manager_->Status()) {
            if (status == mcp::kStatusConnected || status == mcp::kStatusNeedsAuth) continue;
            const bool configured =
                std::any_of(built.configs.begin(), built.configs.end(),
                            [&name](const mcp::ServerConfig& c) { return c.name == name; });
            if (!configured) continue;
            std::string error = app.mcp_manager_->ServerError(name);
            // When the manager has no error text, the status itself is shown as the reason.
            app.mcp_startup_skips_.push_back({name, error.empty() ? status : error, ""});
          }
        }
        app.mcp_manager_->SetDisabled(disabled);
      }
    } else if (!disabled.empty()) {
      app.mcp_manager_ = std::make_shared<mcp::Manager>();
      app.mcp_manager_->SetDisabled(disabled);
    }
    for (const auto& skip : app.mcp_startup_skips_) {
      const base::log::Fields fields{
          {"name", skip.name}, {"error", skip.error}, {"hint", skip.hint}};
      // Plugin servers are logged at debug level, others as warnings; both stay in
      // mcp_startup_skips_.
      if (skip.name.starts_with("plugin:")) {
        base::log::Debug("plugin MCP server skipped", fields);
      } else {
        base::log::Warn("MCP server skipped", fields);
      }
    }
  }

  // Completes the counts begun in LoadPlugins, now that skills are loaded and servers connected.
  s.last_reload.skills = static_cast<int>(s.skills.size());
  s.last_reload.mcp_servers = ConnectedMcpServers(app.mcp_manager_.get());
}

void App::Build::AddSubAgents() {
  // Sub-agents: the built-ins first.
  const bool in_repo = !app.git_branch_.empty();
  auto sub_agents = std::make_shared<agent::SubAgentConfig>();
  sub_agents->definitions =
      session::BuiltinSubAgents(cwd, in_repo, s.side_models, routed, app.direct_anthropic_);
  if (DevVersion(options.version)) {
    sub_agents->definitions.push_back(
        subagent::ExploreShadowDefinition(cwd, in_repo, {std::string(kNewAppShadowModel)}));
  }
  // The final order is built-ins, the shadow in development versions, the project's agents, then
  // the plugins'. The names below are collected after this loop so that they cover all of them.
  for (auto& d : defs) sub_agents->definitions.push_back(std::move(d));
  s.agent_def_names = Names(sub_agents->definitions);
  // The folders are copied into the lambda, since Build's own references are gone when a sub-agent
  // starts; the time is read at each call.
  sub_agents->context_provider = [home = home, cwd = cwd] {
    return BuildSubAgentContextAt(home, cwd, std::chrono::system_clock::now());
  };
  if (DevVersion(options.version)) {
    sub_agents->on_primary_complete =
        [self = self](const base::Context& hook_ctx, const std::string& definition_name,
               const std::string& sub_agent_id, const std::vector<message::ContentBlock>& content) {
          self->LaunchExploreShadow(hook_ctx, definition_name, sub_agent_id, content);
        };
  }
  sub_agents->tools = config.tools;
  // Services and the agent's config share this one object.
  s.sub_agents = sub_agents;
  config.sub_agent_config = std::move(sub_agents);
}

void App::Build::StartAgent() {
  s.wechat_state_dir = options.home.empty() ? remotecontrol::wechat::DefaultStateDir()
                                            : base::path::Join(home, ".zedod/channels/weixin");
  // Failure is not fatal: config.transcript_bridge stays unset and the session runs without it.
  // The bridge gets the slot, not the agent, which is created further down.
  auto bridge = session::NewTranscriptBridge(home, cwd, options.version, s.slot);
  if (bridge) {
    config.transcript_bridge = *bridge;
  } else {
    base::log::Warn("zctranscript bridge init failed; falling back to zedod session path",
                    {{"error", bridge.error()}});
  }
  // Runs on its own thread so that startup does not wait for the disk. The folder is copied into
  // the lambda, and the jthread joins when it is destroyed.
  s.sweep = std::jthread([bridge_dir = session::TranscriptBridgeDir(home)] {
    if (auto r = localenv::hooktranscript::Sweep(bridge_dir, std::chrono::hours(24)); !r) {
      base::log::Debug("zctranscript sweeper failed", {{"error", r.error()}});
    }
  });

  app.agent_ = agent::New(std::move(config));
  agent::Agent& agent = *app.agent_;
  // From here on, callbacks that look the agent up through the slot find it; before this they get
  // null.
  s.slot->agent.store(&agent);
  s.background_parent = std::make_shared<localenv::AgentBackgroundParent>(&agent);
  // Closes the loop left open in OpenProjectStores: the launcher was built before the agent and
  // gets its parent now, before finished background tasks are scanned.
  s.launcher->BindParent(s.background_parent);
  agent.ScanTerminalBackgroundTasks();
  s.review = memoryreview::LaunchForAgent(ctx, agent, s.fs, s.router);
  if (agent.Hooks() != nullptr) {
    // A skill without hooks, or whose hooks do not compile or cannot be stamped, is passed over
    // and the rest are still registered. Each set is added under "skill:" and the skill's name; an
    // empty source is stamped as "user".
    for (const auto& sk : s.skills) {
      if (!sk.hooks) continue;
      auto compiled = hook::CompileFrontmatterHooks(*sk.hooks);
      if (!compiled) continue;
      auto stamped =
          agent::StampHookSource(&*compiled, sk.source.empty() ? "user" : sk.source, sk.plugin_id);
      if (stamped)
        agent.Hooks()->AddScopedHooks("skill:" + sk.name, hook::Settings{std::move(*stamped)});
    }
  }
  s.cron_agent = std::make_unique<CronAgent>(&agent);
}

// Works on the finished agent, so it must follow StartAgent.
void App::Build::ResumeSession() {
  agent::Agent& agent = *app.agent_;
  if (!options.resume_id.empty()) {
    // If the load fails or finds nothing, the agent keeps its empty conversation under the resumed
    // id, and the title is still looked up.
    if (auto loaded = s.session_store->Load(ctx, options.resume_id); loaded && !loaded->empty()) {
      agent.SetMessages(message::MessageList(std::move(*loaded)));
    }
    app.session_title_ = s.session_store->LoadSessionTitle(options.resume_id);
    if (!app.session_title_.empty()) {
      const std::string seq = platform::termui::WindowTitleSequence(app.session_title_);
      (void)!::write(STDOUT_FILENO, seq.data(), seq.size());
    }
  }
  // Plan mode from the command line was left out of the engine's starting mode and takes effect
  // here, also for a session that is not resumed.
  if (cli_mode == permission::kModePlan) agent.SetPlanMode(true);
}

void App::Build::StartAccountSide() {
  // The account side: the user, the workspace and what it starts, credits,
  // the session's totals, the notification gate and the branch poll.
  app.account_ = std::make_unique<SessionAccount>(
      AccountDeps{.ctx = ctx,
                  .wait_ctx = s.side_ctx,
                  .tracker = app.tracker_,
                  .router = s.router.get(),
                  .start_cron = [self = self] { self->StartCronScheduler(); },
                  .api_key_mode = app.api_key_mode_,
                  .account = s.account_api.get(),
                  .token = app.token_source_,
                  .repo_url = app.repo_url_,
                  .cwd = cwd,
                  .git_branch = app.git_branch_,
                  .version = options.version,
                  .session_id = [self = self] { return self->SessionID(); },
                  .model_id = [self = self] { return self->ModelID(); },
                  .side_models = s.side_models,
                  .messages = [self = self] { return self->agent_->Messages(); },
                  .hooks = [self = self] { return self->agent_->Hooks(); }});
  if (options.auth && options.auth->user) app.account_->SetUserInfo(*options.auth->user);

  analytics::Props start = analytics::Props::object();
  start["model"] = app.model_id_;
  start["is_resume"] = !options.resume_id.empty();
  // Reports what the command line asked for, so it is true even when the settings refused the
  // bypass.
  start["skip_permissions"] = options.bypass;
  // Sends whether a key was given, not the key.
  start["has_api_key"] = !options.anthropic_api_key.empty();
  app.tracker_->Track("session_start", start);
}

// Creates the App and its services, then runs the steps of Build in a fixed order, since each
// reads fields that earlier ones set. The App is returned only after the last step.
base::Result<std::unique_ptr<App>> NewApp(const base::Context& ctx, AppOptions options) {
  std::unique_ptr<App> app(new App());
  app->svc_ = std::make_unique<App::Services>();
  App::Services& s = *app->svc_;
  app->ctx_ = ctx;
  app->version_ = options.version;
  app->install_method_ = options.install_method;
  app->drain_limit_ = options.drain_limit;
  // A context of its own for side work, derived from ctx, so that side_cancel can end that work
  // while ctx goes on.
  std::tie(s.side_ctx, s.side_cancel) = base::WithCancel(ctx);

  App::Build build(ctx, options, *app);
  build.SetIdentity();
  build.LoadSettingsAndPermissions();
  build.ConnectAccount();
  build.LoadPreferences();
  build.StartTelemetry();
  build.ConnectModels();
  // Returning here destroys the half-built App through its unique_ptr.
  if (auto opened = build.OpenSandbox(); !opened) return base::Fail(opened.error());
  build.OpenProjectStores();
  build.LoadPlugins();
  build.ConfigureAgent();
  build.LoadSkills();
  build.ConnectMcpServers();
  build.AddSubAgents();
  build.StartAgent();
  build.ResumeSession();
  build.StartAccountSide();
  return app;
}

void App::StartCronScheduler() {
  // The account side triggers this through a callback, possibly more than once, and a second
  // scheduler would run the same jobs again. A failed start also uses up the flag: it is logged
  // and not tried again.
  std::call_once(cron_once_, [this] {
    App::Services& s = *svc_;
    // Read once at the start, so a later change of the environment does not affect a running
    // scheduler.
    const bool killed = cronintegration::CronDisabledByEnv();
    agent::Agent* agent = agent_.get();
    auto started = cronintegration::Start(
        ctx_, cronintegration::Options{.agent = s.cron_agent.get(),
                                       .store = s.cron_durable,
                                       .session_store = s.cron_session,
                                       .identity = SessionID(),
                                       .is_busy = [agent] { return agent->IsRunning(); },
                                       .is_killed = [killed] { return killed; }});
    if (!started) {
      base::log::Warn("cron scheduler failed to start; scheduled tasks will not fire",
                      {{"error", started.error()}});
      return;
    }
    // Stays empty when the start failed, which tells a running scheduler from none.
    s.cron.emplace(std::move(*started));
  });
}

}  // namespace zedod::cli::tui::app
