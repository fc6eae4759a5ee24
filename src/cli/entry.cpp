/*
 * Takes the program from its command line to an exit status. Main loads the language, hands a
 * leading subcommand to its own handler, and otherwise parses the flags into one Flags value,
 * checks their combinations and serves the short actions such as version, login and logout. What
 * remains goes to RunSession, which sets up signal handling, decides between a headless and an
 * interactive run, signs in unless an Anthropic key is used, and copies the flags into the options
 * of the chosen run. A terminating signal can still change the final status.
 */
#include "cli/entry.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/strconv.h"
#include "base/text.h"
#include "cli/auth/auth.h"
#include "cli/auth/credentials.h"
#include "cli/auth/oauth_login.h"
#include "cli/flagset/flagset.h"
#include "cli/headless/headless.h"
#include "cli/i18n/i18n.h"
#include "cli/interactive.h"
#include "cli/interrupt.h"
#include "cli/localenv/host.h"
#include "cli/subcommands.h"
#include "cli/tracing/tracing.h"
#include "platform/os/bounded_read.h"
#include "platform/os/replace_file.h"
#include "platform/termui/text.h"
#include "provider/model_config.h"

#ifndef ZEDOD_VERSION
// Has to be a string literal, also when the build defines it, because Version joins it to the "v"
// at compile time; this fallback gives "v0.0.0".
#define ZEDOD_VERSION "0.0.0"
#endif

namespace zedod::cli {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// How this build is installed, as the session reports it.
constexpr std::string_view kInstallMethod = "npm";
// A language name is a few letters; anything longer is not one.
constexpr std::size_t kMaxLanguageFileBytes = 4096;

// Errors carry outside text (an API's answer, a server's message): written
// without control characters, as every terminal line of outside text is.
void Err(std::string_view text) {
  const std::string shown = platform::termui::Sanitize(text);
  (void)!::write(STDERR_FILENO, shown.data(), shown.size());
}
// Writes the text unchanged, unlike Err, so it is meant for the program's own wording; the callers
// here pass usage text, the version and a fixed message.
void Out(std::string_view text) { (void)!::write(STDOUT_FILENO, text.data(), text.size()); }

// An unset HOME becomes an empty string, since building a std::string from a null pointer is
// undefined.
std::string Home() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "";
}

// Start-up step 1: ~/.zedod/language, when it names a catalogue language.
void LoadLanguage() {
  std::string home = Home();
  // With an empty home the path below would point into the root folder.
  if (home.empty()) return;
  auto text = platform::os::ReadRegularFile(home + "/.zedod/language", kMaxLanguageFileBytes);
  if (!text) {
    // A missing file is the normal case and stays silent. Any other read error is reported, yet
    // start-up goes on in the default language.
    if (!base::Is(text.error(), platform::os::kErrNoSuchFile)) {
      Err("Warning: language: " + text.error().What() + "\n");
    }
    return;
  }
  std::string lang(base::TrimSpace(*text));
  if (i18n::IsSupported(lang)) i18n::Set(lang);
}

// The initial values stand for flags that were not given, so an empty string or zero mostly means
// "not set". The optional string flags also carry a set mark, which tells --resume without an id
// from no --resume at all.
struct Flags {
  bool version = false;
  OptionalStringFlag resume;
  int context_window = 0;
  bool login = false;
  bool logout = false;
  bool skip_permissions = false;
  bool anthropic = false;
  std::string api_key;
  bool bare = false;
  int64_t workspace_id = 0;
  OptionalStringFlag worktree;
  std::string print;
  std::string output_format = "text";
  std::string input_format = "text";
  bool verbose = false;
  std::string allowed_tools;
  std::string disallowed_tools;
  std::string permission_mode;
  int max_turns = 0;
  std::string system_prompt;
  std::string append_system_prompt;
  std::string model;
  bool no_session_persistence = false;
  bool continue_latest = false;
  std::string workspace;
  std::string thinking_effort;
  std::vector<std::string> plugin_dirs;
  std::string exec_name;  // the program's first argument as given
};

// The flag set keeps pointers into f, so f must outlive the parsing; Main declares it first. Short
// and long names such as p and print, c and continue, or w and worktree share one field, so later
// code need not know which was typed.
void Register(FlagSet& fs, Flags& f) {
  fs.Bool("version", &f.version, "Print version and exit");
  fs.OptionalString("resume", &f.resume,
                    "Resume a previous session by ID; with no id, opens an interactive picker");
  fs.Int("context-window", &f.context_window,
         "Model context window size in tokens (controls compaction); 0 = use model default from "
         "provider.GetModelConfig");
  fs.Bool("login", &f.login, "Login via Auth0");
  fs.Bool("logout", &f.logout, "Logout and remove stored credentials");
  fs.Bool("dangerously-skip-permissions", &f.skip_permissions,
          "Start in bypass permissions mode (bypass-immune safety checks still apply)");
  fs.Bool("anthropic", &f.anthropic,
          "Use Anthropic official API endpoint (requires ANTHROPIC_API_KEY env)");
  fs.String("api-key", &f.api_key, "Use an Zedod API key (zk-...) instead of OAuth login");
  fs.Bool("bare", &f.bare,
          "Force API-key mode: only read ZEDOD_API_KEY or apiKeyHelper (ignore managed key)");
  fs.Int64("workspace-id", &f.workspace_id,
           "Pre-select a workspace by numeric ID (overrides ZEDOD_WORKSPACE_ID)");
  fs.OptionalString("worktree", &f.worktree,
                    "Run in a git worktree (random name if empty, reuse/create if named)");
  fs.OptionalString("w", &f.worktree, "Shorthand for --worktree");
  fs.String("p", &f.print, "Print response and exit (headless mode)");
  fs.String("print", &f.print, "Print response and exit (headless mode)");
  fs.String("output-format", &f.output_format, "Output format: text, json, stream-json");
  fs.String("input-format", &f.input_format, "Input format: text, stream-json");
  fs.Bool("verbose", &f.verbose, "Include all messages in output");
  fs.String("allowed-tools", &f.allowed_tools, "Comma-separated list of auto-approved tools");
  fs.String("disallowed-tools", &f.disallowed_tools, "Comma-separated list of denied tools");
  fs.String("permission-mode", &f.permission_mode,
            "Permission mode: default, acceptEdits, plan, auto, bypassPermissions");
  fs.Int("max-turns", &f.max_turns, "Max agent loop turns (0=unlimited)");
  fs.String("system-prompt", &f.system_prompt, "Override system prompt entirely");
  fs.String("append-system-prompt", &f.append_system_prompt, "Append to default system prompt");
  fs.String("model", &f.model, "Model for this session");
  fs.Bool("no-session-persistence", &f.no_session_persistence,
          "Disable session persistence (only with -p)");
  fs.Bool("continue", &f.continue_latest, "Continue most recent conversation");
  fs.Bool("c", &f.continue_latest, "Continue most recent conversation");
  fs.String("workspace", &f.workspace, "Workspace name or ID to use (headless mode only)");
  // The help text and the error in Check build this list from the same provider function, so a new
  // effort level shows up in both.
  std::string efforts;
  for (const auto& e : provider::ThinkingEffortFlagValues()) {
    efforts += (efforts.empty() ? "" : ", ") + e;
  }
  fs.String("thinking-effort", &f.thinking_effort,
            "Thinking effort: " + efforts +
                " (xhigh/max only on apex 4.7 / apex 4.8; clamped to high on other models. "
                "headless mode only)");
  fs.StringSlice("plugin-dir", &f.plugin_dirs,
                 "Load plugins from directory for this session only (repeatable)");
}

// What a help flag shows: the subcommands, then the flags.
std::string MainUsage(const FlagSet& fs) {
  return "Usage: zedod [flags]\n"
         "       zedod <command> [arguments]\n"
         "\n"
         "Commands (each takes --help):\n"
         "  update    Update zedod to the newest release\n"
         "  plugin    Manage plugins and marketplaces\n"
         "  mcp       Manage MCP servers\n"
         "\n"
         "Flags:\n" +
         fs.Defaults();
}

constexpr std::string_view kUpdateUsage =
    "Usage: zedod update\n\nUpdate zedod to the newest release.\n";

// Start-up step 5: the first failed check's message, or "".
std::string Check(const Flags& f) {
  if (f.output_format != "text" && f.output_format != "json" && f.output_format != "stream-json") {
    return "Error: --output-format must be one of: text, json, stream-json (got " +
           base::Quote(f.output_format) + ")";
  }
  if (f.input_format != "text" && f.input_format != "stream-json") {
    return "Error: --input-format must be one of: text, stream-json (got " +
           base::Quote(f.input_format) + ")";
  }
  // Both formats default to text, so --input-format=stream-json on its own is refused; the output
  // format has to be named as well.
  if (f.input_format == "stream-json" && f.output_format != "stream-json") {
    return "Error: --input-format=stream-json requires --output-format=stream-json";
  }
  // This looks at the prompt flag alone: a run that would be headless only because its input is
  // piped does not qualify.
  if (f.no_session_persistence && f.print.empty()) {
    return "Error: --no-session-persistence can only be used with -p/--print mode";
  }
  // The set mark is tested rather than the value, so --resume without an id conflicts too.
  if (f.no_session_persistence && (f.continue_latest || f.resume.set)) {
    return "Error: --continue/--resume cannot be combined with --no-session-persistence";
  }
  if (!f.system_prompt.empty() && !f.append_system_prompt.empty()) {
    return "Error: Cannot use both --system-prompt and --append-system-prompt";
  }
  if (!f.thinking_effort.empty() && !provider::ParseThinkingEffortFlag(f.thinking_effort)) {
    std::string names;
    for (const auto& e : provider::ThinkingEffortFlagValues()) {
      names += (names.empty() ? "" : ", ") + e;
    }
    return "Error: --thinking-effort must be one of: " + names + " (got " +
           base::Quote(f.thinking_effort) + ")";
  }
  return "";
}

// A run ended by a request to terminate has stopped its work and written
// its records; the status still says what ended it.
int StatusAfterSignal(int status) {
  // The usual shell convention: SIGTERM, number 15, gives 143 and SIGHUP, number 1, gives 129.
  // After an interrupt from the keyboard the run's own status stands.
  if (int sig = InterruptWatcher::FirstSignal(); sig == SIGTERM || sig == SIGHUP) {
    return 128 + sig;
  }
  return status;
}

int RunSession(const Flags& f) {
  // The process context: the first interrupt or termination signal cancels
  // it, a second one ends the process at once.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // A closed pipe or socket is an error of the write that meets it, not the
  // end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  InterruptWatcher watcher([cancel = cancel] { cancel(); });

  std::string anthropic_key;
  if (f.anthropic) {
    const char* key = std::getenv("ANTHROPIC_API_KEY");
    if (key == nullptr || *key == 0) {
      Err(i18n::T("main.anthropic_key"));
      return kExitFailure;
    }
    anthropic_key = key;
  }
  // Any one of the three is enough: with output sent into another program, as in "zedod | cat",
  // the run is headless even without -p.
  bool headless = !f.print.empty() || localenv::IsStdinPiped() || !localenv::IsStdoutTTY();
  // The headless run checks its mode itself, after its settings are read.
  if (!headless && !f.permission_mode.empty()) {
    // Only the mode field is filled, to borrow the headless resolver as a validity check. A
    // misspelt mode thus ends the run before any sign-in starts.
    headless::HeadlessOptions mode_only;
    mode_only.permission_mode = f.permission_mode;
    if (auto mode = headless::ResolvePermissionMode(mode_only); !mode) {
      Err(mode.error().What() + "\n");
      return kExitFailure;
    }
  }
  // A resume without an id means the interactive picker, which a headless run cannot show.
  if (headless && f.resume.set && f.resume.value.empty()) {
    Err(i18n::T("main.resume_needs_id"));
    return kExitFailure;
  }

  // A run killed while it replaced a file left its temporary file beside
  // it; those in the working folder go now, the others at the next write to
  // their folder (replace_file.h).
  platform::os::RemoveStaleTempFiles(".");

  // The login outlives the run: the session's token source reads through it.
  auth::OAuthLogin login(auth::OAuthLoginOptions{.tokens = {.home = Home()}});
  // The tracing steps start as no-ops; the stop step calls whichever
  // shutdown step is held when the session ends, while the login its
  // exporter reads the token through still exists.
  tracing::Tracing traces;
  // Holding a reference lets the destructor see the steps assigned to traces after sign-in. It
  // runs on each return below, including a failed sign-in, where the no-op is called.
  struct StopTracing {
    tracing::Tracing& t;
    ~StopTracing() { t.shutdown(); }
  } stop_tracing{traces};
  std::optional<auth::AuthResult> auth_result;
  bool signed_in_now = false;
  // With an Anthropic key this whole block is skipped: auth_result stays empty and tracing keeps
  // its no-op steps.
  if (anthropic_key.empty()) {
    auth::Account account(auth::AccountOptions{.credentials = auth::CredentialsFile(Home()),
                                               .getenv =
                                                   [](std::string_view name) {
                                                     const char* v =
                                                         std::getenv(std::string(name).c_str());
                                                     return std::string(v != nullptr ? v : "");
                                                   },
                                               .login = &login});
    // Whether a browser login happens now: for the session's login events.
    auto logged_in = account.CheckLoggedIn(ctx);
    // The state is read before EnsureAuth, which may sign the user in and so hide that a login was
    // needed. Only the "not logged in" error counts; other failures leave the mark false.
    signed_in_now = !logged_in && base::Is(logged_in.error(), auth::kErrNotLoggedIn);
    auto result = account.EnsureAuth(ctx, f.api_key, f.bare, false, headless);
    if (!result) {
      Err(i18n::T("main.login_required", {result.error().What()}));
      return kExitFailure;
    }
    auth_result = std::move(*result);
    // An API key needs no browser login, so the mark is withdrawn even though no login was found.
    if (auth_result->mode == auth::Mode::kAPIKey) signed_in_now = false;
    traces = tracing::Init(ctx, "vuvid-oza", Version(), auth_result->token_source,
                           auth_result->user ? auth_result->user->id : "");
    if (traces.error) Err(i18n::T("main.tracing_warning", {traces.error->What()}));
  }

  // Copies only what the interactive run takes. Flags whose help says "headless mode only", such
  // as --workspace and --thinking-effort, are left out.
  if (!headless) {
    InteractiveOptions io;
    io.exec_name = f.exec_name;
    io.version = Version();
    io.install_method = kInstallMethod;
    io.resume = f.resume;
    io.continue_latest = f.continue_latest;
    io.context_window = f.context_window;
    io.skip_permissions = f.skip_permissions;
    io.permission_mode = f.permission_mode;
    io.anthropic_api_key = anthropic_key;
    io.auth = std::move(auth_result);
    io.signed_in_now = signed_in_now;
    io.plugin_dirs = f.plugin_dirs;
    io.workspace_id = f.workspace_id;
    io.worktree = f.worktree;
    // Only the flush step is handed on; the shutdown stays with stop_tracing, which runs after
    // RunInteractive has returned.
    io.flush_traces = traces.flush;
    io.otel_endpoint = traces.endpoint;
    return StatusAfterSignal(RunInteractive(ctx, std::move(io)));
  }

  headless::HeadlessOptions o;
  o.prompt = f.print;
  o.output_format = f.output_format;
  o.input_format = f.input_format;
  o.verbose = f.verbose;
  o.allowed_tools = f.allowed_tools;
  o.disallowed_tools = f.disallowed_tools;
  o.permission_mode = f.permission_mode;
  o.max_turns = f.max_turns;
  o.system_prompt_override = f.system_prompt;
  o.append_system_prompt = f.append_system_prompt;
  o.model_name = f.model;
  o.persist_session = !f.no_session_persistence;
  // An empty id here means that no resume was asked for, because --resume without an id has been
  // refused above.
  o.resume_session_id = f.resume.value;
  o.continue_latest = f.continue_latest;
  o.context_window_override = f.context_window;
  o.requested_effort = f.thinking_effort;
  o.skip_permissions = f.skip_permissions;
  o.anthropic_api_key = anthropic_key;
  o.workspace_selector = f.workspace;
  o.program_version = Version();
  o.auth = std::move(auth_result);
  auto st = headless::Run(ctx, o);
  if (!st) Err(st.error().What() + "\n");
  return StatusAfterSignal(st ? 0 : kExitFailure);
}

}  // namespace

// Returns a string literal, so the pointer stays valid for the life of the process.
const char* Version() { return "v" ZEDOD_VERSION; }

int Main(int argc, char** argv) {
  // Comes first so that later messages from the catalogue appear in the chosen language.
  LoadLanguage();
  // Skips the program name; with an argc of zero the range is empty instead of starting past the
  // end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty()) {
    // Subcommands are recognised only as the first argument; after a flag, the same word is left
    // to the flag parser.
    if (args[0] == "update") {
      if (AsksForHelp(std::span(args).subspan(1))) {
        Out(kUpdateUsage);
        return 0;
      }
      return RunUpdateCommand(Version());
    }
    if (args[0] == "plugin") return RunPluginCommand(std::span(args).subspan(1));
    if (args[0] == "mcp") return RunMCPCommand(std::span(args).subspan(1));
  }

  Flags f;
  f.exec_name = argc > 0 ? argv[0] : "zedod";
  FlagSet fs(argc > 0 ? argv[0] : "zedod");
  Register(fs, f);
  // A help flag anywhere, even where a flag's value would stand (-p
  // --help), shows the usage and starts nothing.
  if (AsksForHelp(args)) {
    Err(MainUsage(fs));
    return 0;
  }
  std::string complaint;
  switch (fs.Parse(args, &complaint)) {
    case FlagSet::Outcome::kHelp:
      Err(MainUsage(fs));
      return 0;
    case FlagSet::Outcome::kError:
      Err(complaint + "\n" + fs.Usage());
      return kExitUsage;
    case FlagSet::Outcome::kOk:
      break;
  }
  const auto& rest = fs.Args();
  // A value typed after a space, as in "--worktree feature", is taken from the leftover arguments:
  // the flag is set, its value is empty and rest[0] is "feature". --resume takes the word only
  // when no worktree flag was given, so one word never fills both.
  if (f.worktree.set && f.worktree.value.empty() && !rest.empty()) {
    f.worktree.value = rest[0];
  } else if (f.resume.set && f.resume.value.empty() && !f.worktree.set && !rest.empty()) {
    f.resume.value = rest[0];
  }

  // Runs before the version, login and logout branches, so a bad combination ends with status 1
  // even beside --version.
  if (std::string failed = Check(f); !failed.empty()) {
    Err(failed + "\n");
    return kExitFailure;
  }

  if (f.version) {
    Out(std::string(Version()) + "\n");
    return 0;
  }
  // Must precede the plain login branch: with --api-key, --login only stores the key and opens no
  // browser.
  if (f.login && !f.api_key.empty()) {
    if (auto st = auth::CredentialsFile(Home()).SaveManagedAPIKey(f.api_key); !st) {
      Err("Failed to save API key: " + st.error().What() + "\n");
      return kExitFailure;
    }
    Out("API key saved. You can now run zedod without --login.\n");
    return 0;
  }
  if (f.login) {
    // An interrupt ends the wait for the browser through the login's own path.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ::signal(SIGPIPE, SIG_IGN);  // a write to a closed pipe or socket fails; it ends nothing
    InterruptWatcher watcher([cancel = cancel] { cancel(); });
    auth::OAuthLogin login(auth::OAuthLoginOptions{.tokens = {.home = Home()}});
    auto st = login.SignIn(ctx, STDOUT_FILENO);
    cancel();
    if (!st) {
      Err(i18n::T("main.login_error", {st.error().What()}));
      return kExitFailure;
    }
    return 0;
  }
  if (f.logout) {
    auth::OAuthLogin login(auth::OAuthLoginOptions{.tokens = {.home = Home()}});
    if (auto st = login.Logout(STDOUT_FILENO); !st) {
      Err(i18n::T("main.logout_error", {st.error().What()}));
      return kExitFailure;
    }
    // Reached only after the logout succeeded. Failing to clear the stored key is just a warning,
    // and the status remains 0.
    if (auto st = auth::CredentialsFile(Home()).ClearManagedAPIKey(); !st) {
      Err("Warning: could not clear managed API key: " + st.error().What() + "\n");
    }
    return 0;
  }
  return RunSession(f);
}

}  // namespace zedod::cli
