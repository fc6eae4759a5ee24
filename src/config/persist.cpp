/*
 * Stores and deletes permission rule strings in JSON settings files. A source name is turned into
 * a path, then a callback edits the parsed document inside EditSettingsFile and returns whether
 * anything changed. After a local rule is stored, git is asked through the environment's shell
 * whether the file is ignored, and if it is not, a pattern goes into the global ignore file. That
 * last step reports no result, so its failure leaves the stored rule a success.
 */
#include "config/persist.h"

#include <chrono>

#include "base/path.h"
#include "base/text.h"
#include "config/read_util.h"
#include "config/settings_file.h"
#include "permission/types.h"
#include "platform/os/safe_git.h"

namespace zedod::config {
namespace {

using base::TrimSpace;

namespace json = base::json;
namespace perm = permission;

constexpr std::chrono::seconds kGitTimeout{10};

// A text in double quotes with special characters escaped, for messages.
std::string GoQuote(std::string_view text) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up out of the control range, so UTF-8 text is
  // copied unchanged. As negative signed values they would pass the c < 0x20 test and be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

// Dereferences env.shell on the plain path, so the shell must be set;
// EnsureLocalSettingsGitignored checks that first. Only a shell that implements OptionShell can be
// told to skip the sandbox.
base::Result<env::ShellResult> RunGit(const base::Context& ctx, const Env& env,
                                      const std::string& command) {
  if (auto* options = dynamic_cast<env::OptionShell*>(env.shell.get())) {
    env::ShellExecutionOptions run_outside;
    run_outside.dangerously_disable_sandbox = true;
    return options->ExecuteStreamingWithOptions(ctx, command, kGitTimeout, nullptr, run_outside);
  }
  return env.shell->Execute(ctx, command, kGitTimeout);
}

// The output is checked as well as the exit code, because inside a .git folder git succeeds but
// prints "false".
bool DirIsInGitRepo(const base::Context& ctx, const Env& env, std::string_view dir) {
  auto r = RunGit(ctx, env,
                  platform::os::SafeGitShellCommand(
                      {"-C", std::string(dir), "rev-parse", "--is-inside-work-tree"}));
  return r && r->exit_code == 0 && TrimSpace(r->stdout_text) == "true";
}

// git check-ignore exits with 0 for an ignored path, 1 for one that is not, and another code on
// errors. Errors and timeouts thus count as "not ignored" and lead to the append. The "--" keeps a
// path starting with a dash from being read as an option.
bool IsPathGitignored(const base::Context& ctx, const Env& env, std::string_view path,
                      std::string_view dir) {
  auto r = RunGit(ctx, env,
                  platform::os::SafeGitShellCommand(
                      {"-C", std::string(dir), "check-ignore", "--", std::string(path)}));
  return r && r->exit_code == 0;
}

void AppendGlobalGitignoreEntry(const Env& env, std::string_view entry) {
  if (env.home_dir.empty()) return;
  const std::string file = base::path::Join(env.home_dir, ".config/git/ignore");
  std::string content;
  // A missing or unreadable file counts as empty, so the entry is still appended.
  if (auto bytes = env.fs->ReadFileBytes(file)) content = std::move(*bytes);
  std::size_t start = 0;
  // The bound includes content.size() so that a last line without a newline is compared too. With
  // "*.swp", end becomes 5 and start 6, which ends the loop.
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    if (TrimSpace(std::string_view(content).substr(start, end - start)) == entry) return;
    start = end + 1;
  }
  std::string addition;
  // Without this newline the entry would be glued to an unfinished last line and spoil both
  // patterns.
  if (!content.empty() && content.back() != '\n') addition += "\n";
  addition += entry;
  addition += "\n";
  (void)env.fs->AppendFile(file, addition);
}

}  // namespace

base::Result<std::string> SettingsPathForSource(const Env& env, std::string_view source,
                                                std::string_view cwd) {
  if (source == perm::kLocalSettings) return base::path::Join(cwd, ".zedod/settings.local.json");
  if (source == perm::kProjectSettings) return base::path::Join(cwd, ".zedod/settings.json");
  if (source == perm::kUserSettings) {
    // Only the user source depends on the home folder; the other two are built from cwd.
    if (env.home_dir.empty()) {
      return base::Fail(base::Error("get home directory: home directory not configured"));
    }
    return base::path::Join(env.home_dir, ".zedod/settings.json");
  }
  return base::Fail(base::Errorf(
      "cannot persist to source {}: only local, project, and user sources are writable",
      GoQuote(source)));
}

base::Status PersistRule(const base::Context& ctx, const Env& env, std::string_view source,
                         std::string_view behavior, std::string_view rule, std::string_view cwd) {
  auto path = SettingsPathForSource(env, source, cwd);
  if (!path) return base::Fail(path.error());
  auto st = EditSettingsFile(env, *path, [&](json::Json& root) -> base::Result<bool> {
    json::Json permissions = json::Json::object();
    // A `permissions` value that is not an object is replaced by a fresh object; otherwise its
    // other keys are carried along in the copy.
    if (auto it = root.find("permissions"); it != root.end() && it->is_object()) {
      permissions = *it;
    }
    json::Json list = json::Json::array();
    // The null that RemoveRule leaves behind is no array, so the next added rule starts a new list
    // here.
    if (auto it = permissions.find(behavior); it != permissions.end() && it->is_array()) {
      list = *it;
    }
    for (const json::Json& element : list) {
      // get_ref throws on a type mismatch, so is_string must come first. Returning false means no
      // change.
      if (element.is_string() && element.get_ref<const std::string&>() == rule) return false;
    }
    list.push_back(std::string(rule));
    permissions[std::string(behavior)] = std::move(list);
    root["permissions"] = std::move(permissions);
    return true;
  });
  if (!st) return st;
  // Runs even when the rule was already present, so a missing ignore entry is made up for on a
  // later call.
  if (source == perm::kLocalSettings) EnsureLocalSettingsGitignored(ctx, env, *path);
  return base::Ok();
}

base::Status RemoveRule(const Env& env, std::string_view source, std::string_view behavior,
                        std::string_view rule, std::string_view cwd) {
  auto path = SettingsPathForSource(env, source, cwd);
  if (!path) return base::Fail(path.error());
  SettingsEditOptions options;
  options.skip_unusable = true;
  options.wrap_write_errors = false;
  return EditSettingsFile(
      env, *path,
      [&](json::Json& root) -> base::Result<bool> {
        auto permissions = root.find("permissions");
        if (permissions == root.end() || !permissions->is_object()) return false;
        auto list = permissions->find(behavior);
        if (list == permissions->end() || !list->is_array()) return false;
        json::Json kept = json::Json::array();
        for (const json::Json& element : *list) {
          if (element.is_string() && element.get_ref<const std::string&>() == rule) continue;
          kept.push_back(element);
        }
        // Equal sizes mean that no element matched. An array that was already empty also stops
        // here and stays an array.
        if (kept.size() == list->size()) return false;
        *list = kept.empty() ? json::Json(nullptr) : std::move(kept);
        return true;
      },
      options);
}

void EnsureLocalSettingsGitignored(const base::Context& ctx, const Env& env,
                                   std::string_view path) {
  if (!env.shell || !env.fs) return;
  const std::string dir = base::path::Dir(path);
  // Must come before the ignore check, which fails outside a repository too and would be taken as
  // "not ignored".
  if (!DirIsInGitRepo(ctx, env, dir)) return;
  if (IsPathGitignored(ctx, env, path, dir)) return;
  AppendGlobalGitignoreEntry(env, "**/" + base::path::Base(path));
}

}  // namespace zedod::config
