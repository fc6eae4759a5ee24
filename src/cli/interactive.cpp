#include "cli/interactive.h"

#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include "base/path.h"
#include "base/time.h"
#include "cli/i18n/i18n.h"
#include "cli/localenv/project.h"
#include "cli/localenv/session_store.h"
#include "cli/trust_prompt.h"
#include "cli/tui/app/app.h"
#include "cli/tui/core/tui_log.h"
#include "cli/worktree/worktree.h"
#include "platform/termui/program.h"
#include "platform/termui/text.h"

namespace zedod::cli {
namespace {

constexpr int kInteractiveFailure = 1;
constexpr int kInterruptedStatus = 128 + SIGINT;
// Pops the keyboard protocol the UI pushed; harmless when nothing is pushed.
constexpr std::string_view kKittyKeyboardPop = "\x1b[<u";

void ErrOut(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void DisableKittyKeyboard() {
  std::string_view seq = kKittyKeyboardPop;
  (void)!::write(STDOUT_FILENO, seq.data(), seq.size());
}

std::string HomeFolder() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "";
}

std::string CurrentFolder() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

// The session's stop steps, run last registered first when the session
// returns by any path.
class StopSteps {
 public:
  StopSteps() = default;
  StopSteps(const StopSteps&) = delete;
  StopSteps& operator=(const StopSteps&) = delete;
  ~StopSteps() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace

int64_t WorkspacePreselection(int64_t flag, const char* env_value) {
  if (flag != 0) return flag;
  if (env_value == nullptr) return 0;
  std::string_view text(env_value);
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return id;
}

// The session logs of the project `cwd` belongs to.
localenv::SessionStore ProjectSessions(const std::string& home, const std::string& cwd) {
  const std::string root = localenv::FindCanonicalGitRoot(cwd);
  return localenv::SessionStore(
      base::path::Join(home, ".zedod/projects", localenv::SanitizeProjectPath(root), "sessions"));
}

std::string LatestSessionID(const std::string& home, const std::string& cwd) {
  if (home.empty() || cwd.empty()) return "";
  auto id = ProjectSessions(home, cwd).LatestSessionID();
  return id ? *id : std::string();
}

// Whether the log of `session_id` was ever written; false without a home.
bool SessionWritten(const std::string& home, const std::string& cwd,
                    const std::string& session_id) {
  if (home.empty() || cwd.empty() || session_id.empty()) return false;
  return ProjectSessions(home, cwd).CheckExists(session_id).has_value();
}

std::string MCPStartupNotice(const std::vector<StartupSkip>& skips) {
  namespace ui = platform::termui;
  std::vector<const StartupSkip*> shown;
  for (const StartupSkip& s : skips) {
    if (!s.name.starts_with("plugin:")) shown.push_back(&s);
  }
  if (shown.empty()) return "";
  std::string text = i18n::T("mcp.startup_skip_header", static_cast<int64_t>(shown.size()));
  // Names and errors come from files and servers: shown, never acted on.
  for (const StartupSkip* s : shown) {
    text += "  - " + ui::SanitizeLine(s->name) + ": " + ui::SanitizeLine(s->error) + "\n";
    if (!s->hint.empty()) text += "    hint: " + ui::SanitizeLine(s->hint) + "\n";
  }
  return text;
}

std::string ResumeHint(const std::string& exec_name, const std::string& session_id,
                       const std::string& worktree_path) {
  if (worktree_path.empty()) {
    return session_id.empty() ? std::string() : i18n::T("main.resume_hint", exec_name, session_id);
  }
  const std::string name = std::filesystem::path(worktree_path).filename().string();
  std::string text = i18n::T("main.resume_worktree");
  if (!session_id.empty()) {
    text += i18n::T("main.resume_worktree_cmd", exec_name, name, session_id);
  } else {
    text += i18n::T("main.resume_worktree_only", exec_name, name);
  }
  return text;
}

int RunInteractive(const base::Context& ctx, InteractiveOptions options) {
  const std::string start_dir = CurrentFolder();
  // A session to resume must exist: checked before anything starts (a
  // worktree shares its repository's sessions).
  if (!options.resume.value.empty()) {
    const std::string& id = options.resume.value;
    const std::string home = HomeFolder();
    base::Status found = base::Fail(base::Error("session not found"));
    if (!home.empty() && !start_dir.empty())
      found = ProjectSessions(home, start_dir).CheckExists(id);
    if (!found) {
      ErrOut(platform::termui::Sanitize(
                 base::Wrap(found.error(), "failed to load session " + id).What()) +
             "\n");
      return kInteractiveFailure;
    }
  }
  std::optional<worktree::Worktree> tree;
  if (options.worktree.set) {
    auto made = worktree::Setup(ctx, options.worktree.value);
    if (!made) {
      ErrOut(i18n::T("main.worktree_setup_fail", made.error().What()));
      return kInteractiveFailure;
    }
    tree = std::move(*made);
  }
  const int64_t workspace =
      WorkspacePreselection(options.workspace_id, std::getenv("ZEDOD_WORKSPACE_ID"));
  const std::string home = HomeFolder();
  const std::string cwd = CurrentFolder();

  // Asked on the plain terminal before anything of the folder's own files
  // applies.
  const bool trusted = DecideFolderTrust(
      ctx, TrustPromptOptions{.home = home,
                              .cwd = cwd,
                              .in_fd = STDIN_FILENO,
                              .out_fd = STDERR_FILENO,
                              .now_ms = base::UnixMilli(std::chrono::system_clock::now())});
  // An interrupt at the question ends the start there.
  if (ctx.Done()) return kInterruptedStatus;

  // Declared before the stop steps, so Close runs while the program (ended)
  // and the model still exist.
  std::unique_ptr<tui::app::App> app;
  std::unique_ptr<tui::core::Model> model;
  std::unique_ptr<platform::termui::Program> program;
  StopSteps stops;
  stops.Add(tui::core::SetupTUILog());

  std::string resume_id = options.resume.value;
  if (resume_id.empty() && options.continue_latest) resume_id = LatestSessionID(home, cwd);

  // What the start knows of the account, for the session's user display
  // and its login events.
  std::optional<auth::UserInfo> oauth_user;
  if (options.auth && options.auth->mode == auth::Mode::kOAuth) oauth_user = options.auth->user;

  tui::app::AppOptions app_options;
  app_options.version = options.version;
  app_options.install_method = options.install_method;
  app_options.auth = std::move(options.auth);
  app_options.anthropic_api_key = options.anthropic_api_key;
  app_options.resume_id = resume_id;
  app_options.bypass = options.skip_permissions;
  app_options.permission_mode = options.permission_mode;
  app_options.context_window = options.context_window;
  app_options.plugin_dirs = options.plugin_dirs;
  app_options.folder_trust =
      trusted ? config::FolderTrust::kTrusted : config::FolderTrust::kUntrusted;
  auto made = tui::app::NewApp(ctx, std::move(app_options));
  if (!made) {
    ErrOut(made.error().What() + "\n");
    return kInteractiveFailure;
  }
  app = std::move(*made);
  stops.Add([&app] { app->Close(); });

  app->SetPreselectedWorkspaceID(workspace);
  app->SetResumePicker(options.resume.set && options.resume.value.empty());
  if (oauth_user) app->SetUser(*oauth_user);
  app->RecordLoginEvents(options.signed_in_now, "oauth");
  if (options.flush_traces) app->SetFlushTraces(options.flush_traces);
  app->SetOtelEndpoint(options.otel_endpoint);
  if (tree) app->SetWorktreePath(tree->path);

  model = tui::app::NewModel(*app);
  program = std::make_unique<platform::termui::Program>(*model);
  app->SetProgram(*program);
  app->StartHotReload();
  // A termination signal ends the UI through its own way out, so the
  // terminal is restored and the session closed as after a normal end.
  base::CancelRegistration quit_on_cancel = ctx.OnCancel([p = program.get()] { p->Quit(); });

  std::vector<StartupSkip> skips;
  for (const auto& s : app->McpStartupSkips()) skips.push_back({s.name, s.error, s.hint});
  if (std::string notice = MCPStartupNotice(skips); !notice.empty()) ErrOut(notice);
  if (const std::string& notice = app->SandboxStartupNotice(); !notice.empty()) ErrOut(notice);
  if (const std::string& notice = app->FileStartupNotice(); !notice.empty()) {
    ErrOut(platform::termui::Sanitize(notice));
  }
  if (const std::string& notice = app->ModelStartupNotice(); !notice.empty()) {
    ErrOut(platform::termui::Sanitize(notice));
  }
  if (const std::string& notice = app->ReviewerStartupNotice(); !notice.empty()) {
    ErrOut(platform::termui::Sanitize(notice));
  }

  auto ran = program->Run();
  quit_on_cancel.Stop();
  app->StopHotReload();
  if (!ran) {
    DisableKittyKeyboard();
    ErrOut(i18n::T("main.tui_error", ran.error().What()));
    return kInteractiveFailure;
  }
  DisableKittyKeyboard();

  if (tree && app->WorktreeDelete()) {
    if (auto st = worktree::Remove(ctx, start_dir, *tree); !st) {
      ErrOut(i18n::T("main.worktree_remove_fail", st.error().What()));
    }
  } else {
    // Leaving the picker asked for at start writes nothing: a hint would
    // name a session that cannot be resumed.
    std::string hint_id = app->SessionID();
    if (options.resume.set && options.resume.value.empty() && !SessionWritten(home, cwd, hint_id)) {
      hint_id.clear();
    }
    ErrOut(ResumeHint(options.exec_name, hint_id, tree ? tree->path : ""));
  }
  return 0;
}

}  // namespace zedod::cli
