// Command hooks: a shell command fed the event's JSON on standard input, in
// the session's folder, with a scrubbed environment and its time limit.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "cli/localenv/glob_match.h"
#include "cli/localenv/hook_executor.h"
#include "cli/localenv/process.h"
#include "cli/localenv/shell.h"
#include "env/shell.h"
#include "platform/os/fsutil.h"

namespace zedod::cli::localenv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Limits for handlers without a positive timeout: a session-end hook gets 1.5 seconds, any other
// event ten minutes.
constexpr milliseconds kSessionEndHookTimeout{1500};
constexpr seconds kCommandHookTimeout{600};

// Changes a to z only, whatever the locale. Digits, punctuation and bytes beyond ASCII stay as
// they are: "api-key2" becomes "API-KEY2".
std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Replaces the first NAME= entry, or appends one.
void SetEnv(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  // The "=" belongs to the prefix, so that setting HOME can't overwrite an entry such as
  // HOME_DIR=x.
  const std::string prefix = std::string(name) + "=";
  for (auto& entry : env) {
    if (entry.starts_with(prefix)) {
      entry = prefix + std::string(value);
      return;
    }
  }
  env.push_back(prefix + std::string(value));
}

bool OnPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty PATH entry stands for the current folder, as in "/usr/bin::/bin", by the POSIX
    // convention.
    if (dir.empty()) dir = ".";
    const std::string full = std::string(dir) + "/" + std::string(program);
    struct stat st {};
    // The file type is checked as well, because a folder with its execute bit set would pass the
    // access test alone.
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(full.c_str(), X_OK) == 0) {
      return true;
    }
    // Tested after the entry was tried: the last entry has no colon behind it, and leaving earlier
    // would skip it.
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

bool WantsEnvFile(std::string_view event) {
  return event == hook::kSetup || event == "CwdChanged" || event == "FileChanged" ||
         event == hook::kSessionStart;
}

// A new empty file "zedod-hook-env-<event>-<digits>.env" in the temporary
// folder, created exclusively; removed when the run ends.
class EnvFile {
 public:
  // The destructor deletes the file, so there must be one owner for each path; a copy would remove
  // the file while the other object still names it.
  EnvFile() = default;
  EnvFile(const EnvFile&) = delete;
  EnvFile& operator=(const EnvFile&) = delete;
  ~EnvFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // O_EXCL makes the open fail if the name is taken, so an existing file is never reused. Only
  // that case is retried with a new number; any other error, such as a missing folder, ends the
  // attempt at once. Mode 0600 limits access to the owner.
  base::Status Create(std::string_view event) {
    const std::string dir = hookexec::TempDir();
    std::random_device rd;
    for (int attempt = 0; attempt < 10000; ++attempt) {
      const std::string path =
          dir + "/zedod-hook-env-" + std::string(event) + "-" + std::to_string(rd()) + ".env";
      platform::os::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!fd) {
        if (errno == EEXIST) continue;
        return base::Fail(base::Error("open " + path + ": " + std::strerror(errno)));
      }
      // Stored before the close, so that the destructor removes the file even when closing it
      // reports an error.
      path_ = path;
      return fd.Close(path);
    }
    return base::Fail(base::Error("open " + dir + "/zedod-hook-env-" + std::string(event) +
                                  "-*.env: file exists"));
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::vector<std::string> HookExecutor::ScrubPatterns(const hook::Handler& handler) const {
  std::vector<std::string> patterns = env_scrub_patterns.value_or(DefaultEnvScrubPatterns());
  // A configured list replaces the defaults for other hooks, but for a plugin the defaults are
  // added back. With a configured list of just "A", a user's hook is scrubbed by "A" and a
  // plugin's hook by "A" and all the defaults. Without a configured list the defaults are in place
  // already.
  if (handler.source == hook::kSourcePlugin && env_scrub_patterns) {
    for (const auto& p : DefaultEnvScrubPatterns()) {
      if (std::find(patterns.begin(), patterns.end(), p) == patterns.end()) patterns.push_back(p);
    }
  }
  return patterns;
}

// The order matters: inherited variables are filtered first and the hook's own are set afterwards.
// A pattern that matches one of the names set below therefore removes the inherited value, not the
// new one.
std::vector<std::string> HookExecutor::BuildEnv(const hook::Handler& handler,
                                                std::string_view env_file) const {
  const bool plugin = handler.source == hook::kSourcePlugin;
  const std::vector<std::string> patterns = ScrubPatterns(handler);
  std::vector<std::string> env;
  for (auto& entry : CurrentEnvironment()) {
    const std::size_t eq = entry.find('=');
    // An entry without "=" has no name to compare, so it is passed on.
    if (eq != std::string::npos &&
        hookexec::EnvNameWithheld(std::string_view(entry).substr(0, eq), patterns)) {
      continue;
    }
    env.push_back(std::move(entry));
  }

  if (!project_dir.empty()) {
    SetEnv(env, "ZIRUVA_PROJECT_DIR", project_dir);
    SetEnv(env, "ZEDOD_PROJECT_DIR", project_dir);
  }
  if (!env_file.empty()) SetEnv(env, "ZIRUVA_ENV_FILE", env_file);
  if (!plugin) return env;

  if (!handler.plugin_path.empty()) {
    SetEnv(env, "ZIRUVA_PLUGIN_ROOT", handler.plugin_path);
    SetEnv(env, "ZEDOD_PLUGIN_ROOT", handler.plugin_path);
  }
  if (!handler.plugin_data_path.empty()) {
    SetEnv(env, "ZIRUVA_PLUGIN_DATA", handler.plugin_data_path);
    SetEnv(env, "ZEDOD_PLUGIN_DATA", handler.plugin_data_path);
  }
  // Option values are added after the scrubbing, so the patterns do not apply to them. An option
  // "mode" arrives as ZIRUVA_PLUGIN_OPTION_MODE.
  for (const auto& [option, value] : handler.plugin_user_config) {
    SetEnv(env, "ZIRUVA_PLUGIN_OPTION_" + UpperASCII(option), value);
  }
  if (sandbox_home_provisioner) {
    // Neither a failure nor an empty path stops the hook: HOME then keeps its inherited value, if
    // the scrubbing left it there, and only the failure is logged.
    auto home = sandbox_home_provisioner->SandboxHomeFor(handler);
    if (!home) {
      base::log::Warn("plugin sandbox HOME provision failed; using real HOME",
                      {{"plugin_id", handler.plugin_id}, {"error", home.error().What()}});
    } else if (!home->empty()) {
      SetEnv(env, "HOME", *home);
      SetEnv(env, "USERPROFILE", *home);
      SetEnv(env, "ZIRUVA_CONFIG_DIR", *home + "/.ziruva");
      SetEnv(env, "ZIRUVACODE", "1");
    }
  }
  return env;
}

namespace hookexec {

bool EnvNameWithheld(std::string_view name, const std::vector<std::string>& patterns) {
  return EnvNameMatchesAny(name, patterns);
}

// Any shell other than "powershell", an empty one included, means bash. The command is passed as a
// single argument, so its quoting and expansion are left to the chosen shell. "pwsh" is preferred
// when it is on the PATH.
std::pair<std::string, std::vector<std::string>> SelectShell(const hook::Handler& handler) {
  if (handler.shell == "powershell") {
    return {OnPath("pwsh") ? "pwsh" : "powershell", {"-Command", handler.command}};
  }
  return {"bash", {"-c", handler.command}};
}

}  // namespace hookexec

base::Result<hook::Output> HookExecutor::ExecuteCommand(const base::Context& ctx,
                                                        const hook::Handler& handler,
                                                        const hook::Input& input) const {
  const std::string& event = input.hook_event_name;
  std::chrono::nanoseconds limit = kCommandHookTimeout;
  // The handler's own timeout comes first, even at the end of a session, where it may exceed the
  // short default.
  if (handler.timeout > 0) {
    limit = seconds(handler.timeout);
  } else if (event == hook::kSessionEnd) {
    limit = kSessionEndHookTimeout;
  }

  auto json = base::json::WriteRecord(input);
  if (!json) return base::Fail(json.error());
  auto [program, args] = hookexec::SelectShell(handler);

  // Declared here so that it lives until the function returns: the command can use the file while
  // it runs, and it is deleted on every way out. For events that want no file the path stays empty
  // and BuildEnv sets no variable for it.
  EnvFile env_file;
  if (WantsEnvFile(event)) {
    if (auto st = env_file.Create(event); !st) return base::Fail(st.error());
  }
  std::vector<std::string> env = BuildEnv(handler, env_file.path());

  auto run =
      ExecuteCommandStreaming(ctx, limit, nullptr, program, args, env, handler.command,
                              CommandInput{.stdin_text = std::move(*json), .dir = input.cwd});
  // This covers a run that gave no result at all. A command that ran and failed is handled below
  // by its exit code.
  if (!run) return base::Fail(run.error());

  hook::Output out;
  // Exit code 2 is the command's way to block, with its standard error as the reason. The run's
  // reason must agree; a run that ended in another way with code 2 falls through to the next case.
  if (run->exit_code == 2 && run->reason == env::kShellNonZeroExit) {
    out.decision = std::string(hook::kDecisionBlock);
    out.reason = run->stderr_text;
    return out;
  }
  // Any other failure reports its standard error but leaves the decision empty, so it doesn't
  // block.
  if (run->exit_code != 0) {
    out.reason = run->stderr_text;
    return out;
  }
  // Any output that parses is accepted as it is, without the test for set fields that a
  // collaborator's answer has to pass.
  if (auto parsed = hook::ParseOutput(run->stdout_text)) {
    return hookexec::ClampAdditionalContext(event, handler, std::move(*parsed));
  }
  if (!hookexec::IsContextEvent(event)) return out;
  // Only newlines at the end are removed, other blanks stay: "ok \n\n" becomes "ok ". Output made
  // up of newlines alone adds no context.
  std::string_view text = run->stdout_text;
  while (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return out;
  out.hook_specific_output.emplace();
  out.hook_specific_output->hook_event_name = event;
  out.hook_specific_output->additional_context = std::string(text);
  return hookexec::ClampAdditionalContext(event, handler, std::move(out));
}

}  // namespace zedod::cli::localenv
