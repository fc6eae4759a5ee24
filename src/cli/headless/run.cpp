// Run: one headless print-mode run, from the flags' options to the final
// output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent/agent.h"
#include "agent/reminder_memory.h"
#include "agent/subagent_runner.h"
#include "agent/summarizer.h"
#include "base/path.h"
#include "base/strconv.h"
#include "cli/auth/account_api.h"
#include "cli/auth/credentials.h"
#include "cli/auth/token_store.h"
#include "cli/cronintegration/memory_store.h"
#include "cli/headless/headless.h"
#include "cli/headless/runner.h"
#include "cli/headless/sandbox.h"
#include "cli/headless/session_lease.h"
#include "cli/headless/stdout_guard.h"
#include "cli/headless/workspace.h"
#include "cli/llm/router/router.h"
#include "cli/localenv/checkpoint_store.h"
#include "cli/localenv/cron_store.h"
#include "cli/localenv/cron_task_manager.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/host.h"
#include "cli/localenv/project.h"
#include "cli/localenv/run_lease.h"
#include "cli/localenv/session_store.h"
#include "cli/localenv/shell.h"
#include "cli/memoryreview/memoryreview.h"
#include "cli/session/folder.h"
#include "cli/session/parts.h"
#include "cli/sidemodels/sidemodels.h"
#include "compactor/compactor.h"
#include "platform/os/fsutil.h"
#include "platform/os/private_dir.h"
#include "provider/model_config.h"
#include "skill/composite.h"

namespace zedod::cli::headless {
namespace {

// The session log as an empty private file when there is none yet: the
// hooks of the first prompt are named it before any message is written.
void EnsureSessionLog(const localenv::SessionStore& store, const std::string& path) {
  if (!platform::os::MkdirAll(store.dir(), 0700)) return;
  // Non-blocking: something other than a file at the path must not hold the
  // run up; the first append then reports it.
  (void)platform::os::OpenFile(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0600);
}

constexpr auto kStdinFirstByteLimit = std::chrono::seconds(3);

// Everything the agent needs, owned by the run until Run returns.
struct Deps {
  std::shared_ptr<auth::TokenStore> tokens;  // the stored login, read by the router's source
  std::shared_ptr<provider::Router> llm;
  std::shared_ptr<localenv::FS> fs;
  std::shared_ptr<env::Shell> shell;
  std::shared_ptr<skill::Loader> skill_loader;
  std::shared_ptr<env::SessionStore> session_store;
  std::shared_ptr<localenv::SessionStore> local_session_store;  // null without persistence
  std::shared_ptr<permission::Engine> perm_engine;
  SandboxCloser sandbox;  // closes the sandbox service on every way out of Run
  std::string project_data_dir;
  std::string global_memory_dir;
  std::string project_memory_dir;
  std::string model_name;
  std::optional<hook::Settings> hook_settings;
  std::optional<config::SideModelSettings> side_models;
  provider::ModelConfig model_cfg;
  int effective_context_window = 0;
  bool is_git_repo = false;
  session::FolderSources sources;  // what the folder's own files may bring
};

// A file of the project or the home left out (a link out of its folder, a
// FIFO, a device, too large): said on the standard error, naming the file.
void WarnFileSkipped(const std::string& text) {
  (void)WriteAll(STDERR_FILENO, "Warning: file skipped: " + text + "\n");
}

bool DirHasDotGit(const std::string& dir) {
  struct stat st;
  return ::stat(base::path::Join(dir, ".git").c_str(), &st) == 0;
}

// The memory folders hold what the agent learnt about the user: only the
// user may read them.
base::Status MakeDirs(const std::string& dir) { return platform::os::MakePrivateDir(dir); }

base::Result<Deps> BuildHeadlessDeps(const base::Context& ctx, const std::string& cwd,
                                     const std::string& home, const HeadlessOptions& options) {
  (void)ctx;
  Deps d;
  // The stored login's token unless the account step settled on another source.
  d.tokens = std::make_shared<auth::TokenStore>(auth::TokenStoreOptions{.home = home});
  auth::TokenSource token_source;
  if (options.auth && options.auth->token_source) token_source = options.auth->token_source;
  if (!token_source) token_source = [tokens = d.tokens] { return tokens->GetToken(); };

  d.llm = llm::router::NewRouter(d.tokens->APIBaseURL() + "/code/api", token_source,
                                 options.anthropic_api_key);
  if (options.anthropic_api_key.empty()) {
    auth::AccountAPI account(*d.tokens);
    auto workspace =
        ResolveWorkspace(options.workspace_selector, token_source, account, STDERR_FILENO);
    if (!workspace) return base::Fail(workspace.error());
    d.llm->SetHeader("X-Workspace-ID", std::to_string(workspace->id));
  }

  // The folder's own settings files may widen what the run does only where
  // the user trusts the folder.
  d.sources = session::DecideFolderSources(session::StoredFolderTrust(home, cwd), cwd);
  config::MergedConfig settings = session::LoadSettings(d.sources, home, cwd);
  for (const auto& problem : settings.problems) {
    (void)WriteAll(STDERR_FILENO, "Warning: settings: " + problem.Text() + "\n");
  }
  d.hook_settings = settings.HookSettings();
  d.side_models = settings.side_models;
  auto engine = BuildPermissionEngine(settings, options, cwd, home);
  if (!engine) return base::Fail(engine.error());
  d.perm_engine = *engine;

  d.fs = std::make_shared<localenv::FS>(settings.search_ignore_patterns);
  auto sandbox = BuildSandboxShell(ctx, settings, cwd, d.perm_engine);
  if (!sandbox) return base::Fail(sandbox.error());
  d.sandbox.service = sandbox->first;
  d.shell = sandbox->second;

  d.project_data_dir = session::ProjectDataDir(home, cwd);
  d.is_git_repo = localenv::FindCanonicalGitRoot(cwd) == cwd ? DirHasDotGit(cwd) : true;
  if (options.persist_session) {
    d.local_session_store =
        std::make_shared<localenv::SessionStore>(base::path::Join(d.project_data_dir, "sessions"));
    d.session_store = d.local_session_store;
  } else {
    d.session_store = std::make_shared<env::NopSessionStore>();
  }

  (void)MakeDirs(base::path::Join(home, ".zedod"));
  d.global_memory_dir = base::path::Join(home, ".zedod/memory");
  d.project_memory_dir = base::path::Join(d.project_data_dir, "memory");
  if (auto st = MakeDirs(d.global_memory_dir); !st) {
    return base::Fail(base::Wrap(st.error(), "create global memory dir " + d.global_memory_dir));
  }
  if (auto st = MakeDirs(d.project_memory_dir); !st) {
    return base::Fail(base::Wrap(st.error(), "create project memory dir " + d.project_memory_dir));
  }

  // A run registers no skill hooks, so the folder's skills load as text
  // whether or not the user trusts it.
  d.skill_loader =
      skill::NewDefaultLoader(d.fs, d.sources.text_skills_project, home, WarnFileSkipped);
  // The instruction files are read again at every turn; what is left out of
  // them is said once, here.
  (void)agent::LoadInstructionFiles(*d.fs, base::path::Join(home, ".zedod"), cwd, WarnFileSkipped);

  auto model = ResolveModel(options.model_name);
  if (!model) return base::Fail(model.error());
  d.model_name = *model;
  if (const auto* cfg = provider::GetModelConfig(d.model_name)) d.model_cfg = *cfg;
  // With the user's own key every call goes to the Anthropic endpoint, which
  // serves Anthropic models only: another vendor's model is refused here,
  // before any call, instead of being sent there under its own name.
  if (!options.anthropic_api_key.empty() &&
      !sidemodels::ServedDirectly(provider::ResolveRouting(d.model_name))) {
    return base::Fail(base::Errorf(
        "model {} is not served by the Anthropic endpoint that --anthropic uses; choose an "
        "Anthropic model with --model (for example {}) or run without --anthropic",
        base::Quote(d.model_name),
        base::Quote(provider::ResolveRouting(provider::GetAvailableModelConfigs().front().name))));
  }
  if (options.context_window_override >= 1) {
    d.effective_context_window = options.context_window_override;
  } else if (d.model_cfg.context_window > 0) {
    d.effective_context_window = d.model_cfg.context_window;
  }
  return d;
}

struct Session {
  std::string id;
  bool has_prior_messages = false;
  // The stored log, read once here and handed to the agent.
  std::optional<localenv::LoadedSession> loaded;
  SessionLease lease;  // held until the run has written its last record
};

// Chooses the session, takes its lease, then reads it: nothing is read
// while another run may still be writing it.
base::Result<Session> LoadInitialMessages(const base::Context& ctx, localenv::SessionStore* store,
                                          const HeadlessOptions& options) {
  if (store == nullptr) return Session{localenv::GenerateSessionID(), false, {}};
  Session session;
  const bool existing = options.continue_latest || !options.resume_session_id.empty();
  if (options.continue_latest) {
    auto latest = store->LatestSessionID();
    if (!latest) return base::Fail(base::Wrap(latest.error(), "list sessions"));
    if (latest->empty()) return base::Fail(base::Error("no sessions found to continue"));
    session.id = *latest;
  } else if (!options.resume_session_id.empty()) {
    session.id = options.resume_session_id;
    // An id that names no stored session is a mistake, not a new session.
    if (auto st = store->CheckExists(session.id); !st) {
      return base::Fail(base::Wrap(st.error(), "failed to load session " + session.id));
    }
  } else {
    session.id = localenv::GenerateSessionID();
  }
  auto lease =
      TakeSessionLease(ctx, std::make_shared<localenv::FileRunCoordinator>(store->dir()),
                       session.id, options.continue_latest, STDERR_FILENO);
  if (!lease) return base::Fail(lease.error());
  session.lease = std::move(*lease);
  if (!existing) return session;
  auto loaded = store->LoadSession(ctx, session.id);
  if (!loaded) {
    return base::Fail(base::Wrap(loaded.error(), "failed to load session " + session.id));
  }
  session.has_prior_messages = !loaded->messages.empty();
  session.loaded = std::move(*loaded);
  return session;
}

}  // namespace

base::Status Run(const base::Context& ctx, const HeadlessOptions& options) {
  if (options.output_format == kFormatStreamJSON && !options.verbose) {
    return base::Fail(base::Error("--output-format=stream-json requires --verbose"));
  }
  if (options.auth && options.auth->mode == auth::Mode::kAPIKey) {
    (void)WriteAll(STDERR_FILENO, fmt::format("Using Zedod API key ({}) from {}\n",
                                              auth::MaskAPIKey(options.auth->api_key),
                                              options.auth->api_key_source));
  }
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) return base::Fail(base::Wrap(base::Error(ec.message()), "get working directory"));
  const char* home_env = std::getenv("HOME");
  if (home_env == nullptr || *home_env == 0) {
    return base::Fail(base::Wrap(base::Error("$HOME is not defined"), "get home directory"));
  }
  std::string home = home_env;

  auto deps = BuildHeadlessDeps(ctx, cwd, home, options);
  if (!deps) return base::Fail(deps.error());
  Deps& d = *deps;

  (void)WriteAll(STDERR_FILENO, fmt::format("Using model {} (provider: {})\n", d.model_name,
                                            VendorOf(d.model_name)));

  auto input = ReadInput(ctx, options, localenv::IsStdinPiped(), STDIN_FILENO, STDERR_FILENO,
                         kStdinFirstByteLimit);
  if (!input) return base::Fail(input.error());
  if (input->empty() && !options.continue_latest && options.resume_session_id.empty()) {
    return base::Fail(base::Error("no prompt provided; use -p 'prompt' or pipe stdin"));
  }

  auto session = LoadInitialMessages(ctx, d.local_session_store.get(), options);
  if (!session) return base::Fail(session.error());

  auto system = BuildSystemBlocks(ctx, cwd, d.project_data_dir, home, d.model_name, options);
  d.llm->SetHeader("X-Session-ID", session->id);

  // Stream lines go to the standard output in force now, before the guard
  // below takes descriptor 1 over.
  int stream_fd = -1;
  if (options.output_format == kFormatStreamJSON) {
    stream_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (stream_fd < 0) return base::Fail(base::Error(std::strerror(errno)));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } stream_fd_closer{stream_fd};
  Runner runner(options.output_format, options.verbose, options.max_turns, session->id, stream_fd);

  std::string effective_model =
      d.model_cfg.routes_to.empty() ? d.model_name : d.model_cfg.routes_to;
  auto [effort, effort_warning] =
      ResolveAndClampThinkingEffort(options.requested_effort, d.model_name);
  if (!effort_warning.empty()) (void)WriteAll(STDERR_FILENO, effort_warning);

  agent::Config config;
  config.llm_router = d.llm;
  config.environment = env::NewEnvironment(d.fs, d.shell);
  config.session_store = d.session_store;
  config.session_id = session->id;
  // The session log: named to hooks as "transcript_path" whenever the
  // transcript bridge has nothing to give, and in the compaction summary.
  const std::string session_log =
      d.local_session_store ? d.local_session_store->SessionPath(session->id) : std::string();
  config.session_file_path = session_log;
  if (d.local_session_store && d.hook_settings) {
    EnsureSessionLog(*d.local_session_store, session_log);
  }
  // The run's file snapshots and backups, for a later rewind.
  config.checkpoint_store = std::make_shared<localenv::CheckpointStore>(
      base::path::Join(d.project_data_dir, "file-history"));
  if (session->loaded) {
    config.preloaded_session = agent::Config::PreloadedSession{
        std::move(session->loaded->messages), std::move(session->loaded->history),
        session->loaded->history_shared};
    session->loaded.reset();
  }
  config.emit = [&runner](const event::Event& e) { runner.OnEvent(e); };
  config.cwd = cwd;
  config.skill_loader = d.skill_loader;
  // Cron tasks may be created and stored; nothing fires them in this run.
  config.cron_task_manager = std::make_shared<localenv::LocalCronTaskManager>(
      std::make_shared<localenv::CronStore>(d.project_data_dir),
      std::make_shared<cronintegration::MemorySchedulerStore>());
  config.cron_default_execution_mode = std::string(env::kDefaultCronExecutionMode);
  config.cron_durable_enabled = &DurableCronEnabled;
  config.bash_max_output_length = localenv::BashMaxOutputLengthFromEnv();
  config.model = d.model_name;
  config.max_tokens = d.model_cfg.max_tokens;
  config.max_turns = options.max_turns;
  config.thinking_effort = effort;
  config.system_builder = [system](std::string_view) { return system; };
  config.perm_engine = d.perm_engine;
  config.global_memory_dir = d.global_memory_dir;
  config.project_memory_dir = d.project_memory_dir;
  config.memory_user_dir = base::path::Join(home, ".zedod");
  const bool direct = !options.anthropic_api_key.empty();
  config.memory_review_models = session::MemoryReviewModels(d.side_models, effective_model, direct);
  // Sub-agents: the built-ins, then the project's own definitions where the
  // user trusts the folder (their frontmatter can carry hooks). No task
  // store here, so children run in the foreground only.
  auto sub_agents = std::make_shared<agent::SubAgentConfig>();
  sub_agents->definitions =
      session::BuiltinSubAgents(cwd, d.is_git_repo, d.side_models, effective_model, direct);
  for (auto& def : session::LoadProjectAgents(*d.fs, d.sources, cwd, WarnFileSkipped)) {
    sub_agents->definitions.push_back(std::move(def));
  }
  config.sub_agent_config = std::move(sub_agents);
  if (d.effective_context_window > 0) {
    auto summarizer = std::make_shared<agent::LLMSummarizer>(
        d.llm->For(effective_model), effective_model, d.model_cfg.max_tokens);
    config.compactor = std::make_shared<compactor::SummarizingCompactor>(
        std::move(summarizer), [&runner](const event::Event& e) { runner.OnEvent(e); },
        compactor::SummarizingConfig{.context_window = d.effective_context_window,
                                     .max_output_tokens = d.model_cfg.max_tokens,
                                     .compact_reserve_tokens = 20000,
                                     .session_file_path = session_log});
  }

  // Hooks: the settings' handlers, run by the local executor in the project
  // folder; the project's own hooks only where the user trusts the folder.
  config.hook_settings = std::move(d.hook_settings);
  // A headless run loads no plugins, so no handler asks for a private home;
  // the provisioner is there as in a session.
  config.hook_executor = session::NewHookExecutor(cwd, session::NewPluginProvisioner(home));
  config.hook_trust = session::NewHookTrust(home);
  config.host_version = options.program_version;
  auto slot = std::make_shared<session::AgentSlot>();
  auto bridge = session::NewTranscriptBridge(home, cwd, options.program_version, slot);
  if (bridge) config.transcript_bridge = *bridge;
  auto agent = agent::New(std::move(config));
  slot->agent.store(agent.get());
  struct SlotReset {
    std::shared_ptr<session::AgentSlot> slot;
    ~SlotReset() { slot->agent.store(nullptr); }
  } slot_reset{slot};
  // The memory review runs beside the run; its end cancels and joins it.
  std::unique_ptr<memoryreview::ReviewLaunch> review =
      memoryreview::LaunchForAgent(ctx, *agent, d.fs, d.llm);
  // Plan mode through the agent's switch, so the model is told of it.
  if (d.perm_engine->IsInPlanMode()) agent->SetPlanMode(true);

  std::unique_ptr<StdoutGuard> guard;
  if (options.output_format == kFormatStreamJSON) {
    auto installed = StdoutGuard::Install();
    if (!installed) return base::Fail(base::Wrap(installed.error(), "install stdout guard"));
    guard = std::move(*installed);
  }
  base::Status outcome =
      runner.RunAgent(ctx, *agent, std::move(*input), session->has_prior_messages);
  base::Status written = runner.OutputFinalResult(STDOUT_FILENO);
  if (guard) guard->Restore();
  if (!outcome) return outcome;
  if (!written) return base::Fail(base::Wrap(written.error(), "write output"));
  if (auto err = runner.FinalStreamWriteErr()) {
    return base::Fail(base::Wrap(*err, "stream output"));
  }
  return base::Ok();
}

}  // namespace zedod::cli::headless
